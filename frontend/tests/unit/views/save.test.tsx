import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { DiscardDialog, LanguagePicker, readLastLanguage, SaveSessionForm } from '../../../src/views';
import type { SaveSessionFormProps } from '../../../src/views';
import { deferred, fakeNative, installFakeStore } from '../../fakes/native';

const flush = () => act(async () => {});

function formProps(overrides: Partial<SaveSessionFormProps> = {}): SaveSessionFormProps {
  return {
    onSave: vi.fn(),
    onDiscard: vi.fn(() => Promise.resolve()),
    sessionElapsedSeconds: 65,
    targetLanguage: 'es',
    onLanguageChange: vi.fn(),
    disabled: false,
    ...overrides,
  };
}

const saveButton = () => screen.getByRole('button', { name: 'Save Session' }) as HTMLButtonElement;
const field = (id: string) => document.getElementById(id) as HTMLInputElement;

describe('SaveSessionForm', () => {
  it('shows the header, the fields and the defaults', async () => {
    installFakeStore(fakeNative());
    const { container } = render(<SaveSessionForm {...formProps({ sessionElapsedSeconds: 3725 })} />);
    await flush();
    const form = container.querySelector('form') as HTMLFormElement;
    expect(form.className).toBe('metadata-form phase-enter');
    expect(container.querySelector('.metadata-form-title')?.textContent).toBe('Session recorded');
    expect(container.querySelector('.session-duration')?.textContent).toBe('Session elapsed: 1:02:05');
    expect(field('tutor-name').placeholder).toBe('e.g. Yuki, Maria');
    expect(field('session-title').placeholder).toBe('e.g. Verb conjugation review');
    expect(screen.getByLabelText('Tutor name')).toBe(field('tutor-name'));
    expect(container.querySelector('.form-label-hint')?.textContent).toBe('optional');
    expect(saveButton().disabled).toBe(false);
    expect(saveButton().hasAttribute('aria-describedby')).toBe(false);
    expect(screen.queryByRole('note')).toBeNull();
  });

  it('without a language: Save disabled, the note shows, and Enter in a field does nothing', async () => {
    installFakeStore(fakeNative());
    const props = formProps({ targetLanguage: '' });
    render(<SaveSessionForm {...props} />);
    await flush();
    const note = screen.getByRole('note');
    expect(note.id).toBe('save-language-hint');
    expect(note.className).toBe('hint');
    expect(note.textContent).toBe('Select a session language to save.');
    expect(saveButton().disabled).toBe(true);
    expect(saveButton().getAttribute('aria-describedby')).toBe('save-language-hint');
    fireEvent.change(field('tutor-name'), { target: { value: 'Yuki' } });
    fireEvent.submit(field('tutor-name').form as HTMLFormElement);
    await flush();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(fakeNative().callsOf('plugin:store|set')).toEqual([]);
  });

  it.each([
    ['disabled', { disabled: true }],
    ['saveDisabled', { saveDisabled: true }],
  ])('does not save while %s', async (_name, overrides) => {
    installFakeStore(fakeNative());
    const props = formProps(overrides);
    const { container } = render(<SaveSessionForm {...props} />);
    await flush();
    expect(saveButton().disabled).toBe(true);
    fireEvent.submit(container.querySelector('form') as HTMLFormElement);
    expect(props.onSave).not.toHaveBeenCalled();
  });

  it('saves trimmed values without waiting, then stores the name and the language', async () => {
    const file = installFakeStore(fakeNative(), { lastTutorName: 'Old' });
    const never = new Promise<void>(() => {});
    const props = formProps({ onSave: vi.fn(() => never) });
    render(<SaveSessionForm {...props} />);
    await flush();
    expect(field('tutor-name').value).toBe('Old');
    fireEvent.change(field('tutor-name'), { target: { value: '  Maria  ' } });
    fireEvent.change(field('session-title'), { target: { value: ' Verbs ' } });
    fireEvent.click(saveButton());
    expect(props.onSave).toHaveBeenCalledWith({ targetLanguage: 'es', tutorName: 'Maria', sessionTitle: 'Verbs' });
    await waitFor(() => expect(file.get('lastLanguage')).toBe('es'));
    expect(file.get('lastTutorName')).toBe('Maria');
  });

  it('sends a tutor name of spaces as empty and leaves the stored name as it was', async () => {
    const file = installFakeStore(fakeNative(), { lastTutorName: 'Yuki' });
    const props = formProps({ targetLanguage: 'fr' });
    render(<SaveSessionForm {...props} />);
    await flush();
    fireEvent.change(field('tutor-name'), { target: { value: '   ' } });
    fireEvent.submit(field('tutor-name').form as HTMLFormElement);
    expect(props.onSave).toHaveBeenCalledWith({ targetLanguage: 'fr', tutorName: '', sessionTitle: '' });
    await waitFor(() => expect(file.get('lastLanguage')).toBe('fr'));
    expect(file.get('lastTutorName')).toBe('Yuki');
    expect(fakeNative().callsOf('plugin:store|set').map((c) => c.args.key)).toEqual(['lastLanguage']);
  });

  it('still saves when the store cannot be opened', async () => {
    fakeNative().fail('plugin:store|load', 'store unavailable');
    const props = formProps();
    render(<SaveSessionForm {...props} />);
    await flush();
    expect(field('tutor-name').value).toBe('');
    fireEvent.click(saveButton());
    await flush();
    expect(props.onSave).toHaveBeenCalledTimes(1);
  });

  it('takes a title of at most 100 characters; the tutor name has no limit', async () => {
    installFakeStore(fakeNative());
    const props = formProps();
    render(<SaveSessionForm {...props} />);
    await flush();
    const title = field('session-title');
    expect(title.maxLength).toBe(100);
    const hundred = 'a'.repeat(99) + 'Z';
    fireEvent.change(title, { target: { value: hundred } });
    expect(title.value).toBe(hundred);
    fireEvent.change(title, { target: { value: hundred + 'overflow' } });
    expect(title.value).toBe(hundred);
    const longName = 'n'.repeat(300);
    fireEvent.change(field('tutor-name'), { target: { value: longName } });
    expect(field('tutor-name').maxLength).toBe(-1);
    fireEvent.click(saveButton());
    expect(props.onSave).toHaveBeenCalledWith({ targetLanguage: 'es', tutorName: longName, sessionTitle: hundred });
  });

  it('shows the upload error and the notices in order, with their roles and icons', async () => {
    installFakeStore(fakeNative());
    const { container } = render(
      <SaveSessionForm
        {...formProps({
          uploadError: 'Upload failed',
          statusTitle: 'Recording saved',
          saveLabel: 'Save again',
          saveNotices: [
            { message: 'Mic missing', tone: 'danger' },
            { message: 'Short', tone: 'warning' },
            { message: 'FYI', tone: 'info' },
          ],
        })}
      />,
    );
    await flush();
    const content = container.querySelector('.metadata-form-content') as HTMLElement;
    const banner = content.firstElementChild as HTMLElement;
    expect(banner.className).toBe('upload-error-banner');
    expect(banner.getAttribute('role')).toBe('alert');
    expect(banner.textContent).toBe('Upload failed');
    const notices = [...content.querySelectorAll<HTMLElement>('.completion-notice')];
    expect(notices.map((n) => [n.className, n.getAttribute('role'), n.getAttribute('aria-live'), n.textContent])).toEqual([
      ['completion-notice completion-notice--danger', 'alert', null, 'Mic missing'],
      ['completion-notice completion-notice--warning', 'status', 'polite', 'Short'],
      ['completion-notice completion-notice--info', 'status', 'polite', 'FYI'],
    ]);
    for (const n of notices) expect(n.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
    expect(container.querySelector('.metadata-form-title')?.textContent).toBe('Recording saved');
    expect(screen.getByRole('button', { name: 'Save again' }).className).toBe('btn-primary');
    expect(screen.getByRole('button', { name: 'Discard' }).className).toBe('btn-discard btn-discard--emphasized');
  });

  it('does not emphasize Discard without a danger notice', async () => {
    installFakeStore(fakeNative());
    render(<SaveSessionForm {...formProps({ saveNotices: [{ message: 'Short', tone: 'warning' }] })} />);
    await flush();
    expect(screen.getByRole('button', { name: 'Discard' }).className).toBe('btn-discard');
  });

  it('comes back with the fields of an earlier form for the session, over the remembered tutor', async () => {
    installFakeStore(fakeNative(), { lastTutorName: 'Maria' });
    const drafts: unknown[] = [];
    render(
      <SaveSessionForm
        {...formProps({
          restoreDraft: () => ({ tutorName: '', sessionTitle: 'Verbs' }),
          onDraftChange: (draft) => drafts.push(draft),
        })}
      />,
    );
    await flush();
    expect(field('tutor-name').value).toBe('');
    expect(field('session-title').value).toBe('Verbs');
    fireEvent.change(field('tutor-name'), { target: { value: 'Yuki' } });
    fireEvent.change(field('session-title'), { target: { value: 'Verbs 2' } });
    expect(drafts).toEqual([
      { tutorName: 'Yuki', sessionTitle: 'Verbs' },
      { tutorName: 'Yuki', sessionTitle: 'Verbs 2' },
    ]);
  });

  describe('discarding', () => {
    async function openDialog(onDiscard: SaveSessionFormProps['onDiscard']) {
      installFakeStore(fakeNative());
      const props = formProps({ onDiscard });
      render(<SaveSessionForm {...props} />);
      await flush();
      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
      return props;
    }
    const dialog = () => screen.queryByRole('dialog', { name: 'Discard recording' });
    const keep = () => screen.getByRole('button', { name: 'Keep recording' }) as HTMLButtonElement;
    const danger = () => document.querySelector('.btn-danger') as HTMLButtonElement;

    it('asks first, focuses "Keep recording" and cancels', async () => {
      const props = await openDialog(vi.fn(() => Promise.resolve()));
      expect(dialog()?.getAttribute('aria-modal')).toBe('true');
      expect(document.activeElement).toBe(keep());
      fireEvent.click(keep());
      expect(dialog()).toBeNull();
      expect(props.onDiscard).not.toHaveBeenCalled();
    });

    it('shows the two-line error after a failure, and the retry as running', async () => {
      const attempts = [deferred<void>(), deferred<void>()];
      let n = 0;
      await openDialog(() => attempts[n++].promise);
      fireEvent.click(danger());
      expect(danger().textContent).toBe('Discarding…');
      expect(danger().disabled && keep().disabled).toBe(true);
      expect((screen.getByRole('button', { name: 'Discard' }) as HTMLButtonElement).disabled).toBe(true);
      await act(async () => attempts[0].reject('disk busy'));
      const alert = document.querySelector('.discard-error') as HTMLElement;
      expect(alert.className).toBe('completion-notice completion-notice--danger discard-error');
      expect(alert.getAttribute('role')).toBe('alert');
      expect(alert.querySelector('span')?.innerHTML).toBe("We couldn't discard this recording.<br>Try again.");
      expect(danger().textContent).toBe('Try again');
      fireEvent.click(danger());
      expect(danger().textContent).toBe('Discarding…');
      expect(danger().disabled && keep().disabled).toBe(true);
      expect(document.querySelector('.discard-error')).toBeNull();
      // Cancelling while it runs does nothing.
      fireEvent.click(keep());
      expect(dialog()).not.toBeNull();
      await act(async () => attempts[1].resolve());
      expect(dialog()).toBeNull();
      expect(n).toBe(2);
    });

    it('lets nothing save while it is open, and Escape keeps the recording unless a discard runs', async () => {
      const attempt = deferred<void>();
      const props = await openDialog(() => attempt.promise);
      const form = field('tutor-name').form as HTMLFormElement;
      fireEvent.change(field('tutor-name'), { target: { value: 'Yuki' } });
      fireEvent.submit(form);
      await flush();
      expect(props.onSave).not.toHaveBeenCalled();
      expect(saveButton().disabled).toBe(true);

      fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
      expect(dialog()).toBeNull();
      expect(saveButton().disabled).toBe(false);

      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
      fireEvent.click(danger());
      fireEvent.keyDown(document.body, { key: 'Escape' });
      expect(dialog()).not.toBeNull();
      await act(async () => attempt.resolve());
      expect(dialog()).toBeNull();
      expect(props.onSave).not.toHaveBeenCalled();
    });

    it('makes the rest of the page inert while it is open', async () => {
      await openDialog(vi.fn(() => Promise.resolve()));
      const overlay = dialog() as HTMLElement;
      expect(overlay.parentElement).toBe(document.body);
      const others = [...document.body.children].filter((el) => el !== overlay);
      expect(others.length).toBeGreaterThan(0);
      expect(others.every((el) => el.hasAttribute('inert'))).toBe(true);
      fireEvent.click(keep());
      expect(others.some((el) => el.hasAttribute('inert'))).toBe(false);
    });

    it('opens again without the old error', async () => {
      await openDialog(() => Promise.reject('no'));
      fireEvent.click(danger());
      await flush();
      expect(document.querySelector('.discard-error')).not.toBeNull();
      fireEvent.click(keep());
      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
      expect(document.querySelector('.discard-error')).toBeNull();
      expect(danger().textContent).toBe('Discard');
    });
  });
});

describe('DiscardDialog', () => {
  it('renders nothing when closed', () => {
    const { container } = render(<DiscardDialog open={false} onCancel={() => {}} onConfirm={() => {}} />);
    expect(container.innerHTML).toBe('');
  });

  it('holds the title, the body and the actions in order', () => {
    render(<DiscardDialog open onCancel={() => {}} onConfirm={() => {}} />);
    const card = document.querySelector('.discard-overlay > .discard-card') as HTMLElement;
    expect([...card.children].map((c) => [c.className, c.textContent])).toEqual([
      ['discard-title', 'Discard this recording?'],
      ['discard-body', "This can't be undone."],
      ['discard-actions', 'Keep recordingDiscard'],
    ]);
  });
});

describe('readLastLanguage', () => {
  it.each([
    ['a listed code', { lastLanguage: 'ja' }, 'ja'],
    ['an unknown code', { lastLanguage: 'tlh' }, ''],
    ['a code of another type', { lastLanguage: 7 }, ''],
    ['nothing stored', {}, ''],
  ])('gives %s as %j', async (_name, stored, code) => {
    installFakeStore(fakeNative(), stored);
    expect(await readLastLanguage()).toBe(code);
  });

  it('gives no language when the store fails', async () => {
    fakeNative().fail('plugin:store|load', 'store unavailable');
    expect(await readLastLanguage()).toBe('');
  });
});

/** The form with its language held the way the App holds it. */
function FormWithLanguage({ initial = '', onSave }: { initial?: string; onSave: SaveSessionFormProps['onSave'] }) {
  const [language, setLanguage] = useState(initial);
  return (
    <SaveSessionForm
      {...formProps({ onSave, targetLanguage: language, onLanguageChange: setLanguage })}
    />
  );
}

describe('LanguagePicker', () => {
  const pill = () => document.querySelector('.lang-picker-pill') as HTMLButtonElement;
  const valueText = () => document.querySelector('.lang-picker-value') as HTMLElement;

  it('presets the stored language when it mounts empty', async () => {
    installFakeStore(fakeNative(), { lastLanguage: 'de' });
    const onSave = vi.fn();
    render(<FormWithLanguage onSave={onSave} />);
    await waitFor(() => expect(valueText().textContent).toBe('🇩🇪 German'));
    fireEvent.click(saveButton());
    expect(onSave).toHaveBeenCalledWith({ targetLanguage: 'de', tutorName: '', sessionTitle: '' });
  });

  it('treats an unknown stored language as none: "Select", Save disabled until a pick', async () => {
    installFakeStore(fakeNative(), { lastLanguage: 'tlh' });
    const onSave = vi.fn();
    render(<FormWithLanguage onSave={onSave} />);
    await flush();
    await flush();
    expect(valueText().textContent).toBe('Select');
    expect(valueText().style.color).toBe('var(--vl-text-faint)');
    expect(saveButton().disabled).toBe(true);
    fireEvent.submit(pill().form as HTMLFormElement);
    expect(onSave).not.toHaveBeenCalled();
    fireEvent.click(pill());
    fireEvent.click(screen.getByRole('option', { name: /Dutch/ }));
    expect(saveButton().disabled).toBe(false);
    fireEvent.click(saveButton());
    expect(onSave).toHaveBeenCalledWith({ targetLanguage: 'nl', tutorName: '', sessionTitle: '' });
  });

  it('does not count an unknown language handed in by the parent as selected', async () => {
    installFakeStore(fakeNative());
    render(<FormWithLanguage initial="xx" onSave={vi.fn()} />);
    await flush();
    expect(valueText().textContent).toBe('Select');
    expect(saveButton().disabled).toBe(true);
  });

  it('reads nothing when it mounts with a value, and drops a late answer after unmount', async () => {
    installFakeStore(fakeNative(), { lastLanguage: 'fr' });
    const onChange = vi.fn();
    const first = render(<LanguagePicker value="es" onChange={onChange} />);
    await flush();
    expect(fakeNative().callsOf('plugin:store|get')).toEqual([]);
    first.unmount();
    fakeNative().hold('plugin:store|get');
    const second = render(<LanguagePicker value="" onChange={onChange} />);
    await flush();
    second.unmount();
    await act(async () => fakeNative().pending('plugin:store|get')[0].resolve(['fr', true]));
    expect(onChange).not.toHaveBeenCalled();
  });

  it('lists the thirteen languages in order, marks the current one, and stores a choice', async () => {
    const file = installFakeStore(fakeNative());
    const onChange = vi.fn();
    render(<LanguagePicker value="it" onChange={onChange} />);
    await flush();
    expect(valueText().textContent).toBe('🇮🇹 Italian');
    fireEvent.click(pill());
    const list = screen.getByRole('listbox');
    expect(list.className).toBe('lang-picker-dropdown');
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      '🇸🇪Swedish',
      '🇪🇸Spanish',
      '🇫🇷French',
      '🇩🇪German',
      '🇯🇵Japanese',
      '🇰🇷Korean',
      '🇨🇳Mandarin',
      '🇧🇷Portuguese',
      '🇮🇹Italian✓',
      '🇷🇺Russian',
      '🇸🇦Arabic',
      '🇬🇧English',
      '🇳🇱Dutch',
    ]);
    expect(options.filter((o) => o.getAttribute('aria-selected') === 'true')).toEqual([options[8]]);
    expect(options[8].className).toBe('language-pill-option selected');
    expect(document.querySelector('.lang-picker-caret')?.className).toBe('lang-picker-caret open');
    fireEvent.mouseDown(options[1]);
    fireEvent.click(options[1]);
    expect(onChange).toHaveBeenCalledWith('es');
    expect(screen.queryByRole('listbox')).toBeNull();
    await waitFor(() => expect(file.get('lastLanguage')).toBe('es'));
  });

  it('ignores Escape and closes on a press outside, not on one inside', async () => {
    installFakeStore(fakeNative());
    render(
      <div>
        <LanguagePicker value="en" onChange={() => {}} />
        <button type="button">elsewhere</button>
      </div>,
    );
    await flush();
    fireEvent.click(pill());
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.keyDown(pill(), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).not.toBeNull();
    fireEvent.mouseDown(screen.getByRole('listbox'));
    fireEvent.mouseDown(pill());
    expect(screen.queryByRole('listbox')).not.toBeNull();
    fireEvent.mouseDown(screen.getByRole('button', { name: 'elsewhere' }));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('toggles the list from the pill', async () => {
    installFakeStore(fakeNative());
    render(<LanguagePicker value="" onChange={() => {}} />);
    await flush();
    fireEvent.click(pill());
    expect(screen.queryByRole('listbox')).not.toBeNull();
    fireEvent.click(pill());
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});
