// The component page (development only, never part of the program's assets): every
// view component in each of its states. Without a query it shows the light and the
// dark theme side by side, one frame each; with ?theme=light|dark it is one frame.
import { StrictMode, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { applyThemeClass, isThemeMode } from '../src/settings';
import type { ThemeMode } from '../src/settings';
import '../src/styles/index.css';
import {
  ControlBar,
  DiscardDialog,
  LanguagePicker,
  PermissionPrimer,
  PrimerConfirm,
  PrimerIntro,
  PrimerStep,
  ProgressRing,
  RecordButton,
  RecordingMicControl,
  SaveSessionForm,
  SessionCircle,
  SetupMicSelector,
  SetupView,
  SlowStartNotice,
  TrackFailureIcon,
  WarningChip,
} from '../src/views';
import type { SetupViewProps, WarningType } from '../src/views';
import './components.css';

const noop = () => {};
const DEVICES = [
  { id: 'usb', name: 'USB Podcast Microphone', is_default: false },
  { id: 'builtin', name: 'Built-in Microphone', is_default: true },
  { id: 'headset', name: 'Headset', is_default: false },
];
const WARNING_TYPES: WarningType[] = [
  'mic',
  'micSilent',
  'micUnavailable',
  'micMuteStopped',
  'micMuteUnknown',
  'micUnmuteUnknown',
  'system',
  'limit',
  'slowStart',
  'silence',
];

/** A steady level, so the halos and ripples hold still for a screenshot. */
const level = (value: number) => ({ current: value });

interface SpecimenProps {
  label: string;
  children: ReactNode;
  box?: 'tall' | 'upward' | 'circle' | 'top';
  /** A control to click once mounted, to show an open drop-down. */
  openWith?: string;
}

function Specimen({ label, children, box, openWith }: SpecimenProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (openWith) ref.current?.querySelector<HTMLElement>(openWith)?.click();
  }, [openWith]);
  return (
    <div className="gallery-specimen" data-specimen={label}>
      <div className="gallery-specimen-label">{label}</div>
      <div className={box ? `gallery-box gallery-box--${box}` : 'gallery-box'} ref={ref}>
        {children}
      </div>
    </div>
  );
}

/** Draws a component that would go to the page's body (a dialog) into its specimen box. */
function InPlace({ render }: { render: (container: HTMLElement) => ReactNode }) {
  const [container, setContainer] = useState<HTMLDivElement | null>(null);
  return (
    <div ref={setContainer} style={{ display: 'contents' }}>
      {container && render(container)}
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <>
      <h2 className="gallery-section">{title}</h2>
      <div className="gallery-grid">{children}</div>
    </>
  );
}

function setupProps(overrides: Partial<SetupViewProps> = {}): SetupViewProps {
  return {
    micPermission: true,
    micDevices: DEVICES,
    selectedMicId: 'builtin',
    micMuted: false,
    onToggleMicMute: noop,
    onSelectMicDevice: noop,
    permissionLoading: false,
    micPermissionLoading: false,
    screenPermission: { screen_recording: true, was_previously_granted: false },
    onOpenSettings: noop,
    onOpenMicSettings: noop,
    onStartRecording: noop,
    disabled: false,
    micLevelRef: level(0.06),
    notice: null,
    ...overrides,
  };
}

const START_ERROR = (
  <div className="recording-start-error" role="alert" aria-label="Recording couldn’t start. Try again.">
    Recording couldn’t start. Try again.
  </div>
);

function Gallery({ theme }: { theme: ThemeMode }) {
  const [language, setLanguage] = useState('');
  return (
    <div className="gallery">
      <h1 className="gallery-theme">Theme: {theme}</h1>

      <Section title="Setup">
        <Specimen label="SetupView: checking permissions">
          <SetupView {...setupProps({ permissionLoading: true })} />
        </Specimen>
        <Specimen label="RecordButton: disabled">
          <RecordButton disabled onStart={noop} />
        </Specimen>
        <Specimen label="SetupView: ready, with a start error" box="tall">
          <SetupView {...setupProps({ notice: START_ERROR })} />
        </Specimen>
        <Specimen label="SetupView: no microphone access" box="tall">
          <SetupView {...setupProps({ micPermission: false })} />
        </Specimen>
        <Specimen label="SetupView: screen permission needed" box="tall">
          <SetupView {...setupProps({ screenPermission: null })} />
        </Specimen>
        <Specimen label="SetupView: screen permission reset" box="tall">
          <SetupView {...setupProps({ screenPermission: { screen_recording: false, was_previously_granted: true } })} />
        </Specimen>
        <Specimen label="SetupMicSelector: muted">
          <SetupMicSelector devices={DEVICES} selectedId="usb" isMuted onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.2)} />
        </Specimen>
        <Specimen label="SetupMicSelector: unknown device">
          <SetupMicSelector devices={DEVICES} selectedId="gone" isMuted={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.02)} />
        </Specimen>
        <Specimen label="SetupMicSelector: list open" box="upward" openWith=".mic-pill-device">
          <SetupMicSelector devices={DEVICES} selectedId="builtin" isMuted={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.1)} />
        </Specimen>
      </Section>

      <Section title="Recording">
        <Specimen label="SessionCircle: recording" box="circle">
          <SessionCircle phase="recording" elapsed={754} systemLevelRef={level(0.05)} rippleActive uploadProgress={0} uploadStepLabel="" />
        </Specimen>
        <Specimen label="SessionCircle: recording past an hour, no ripple" box="circle">
          <SessionCircle phase="recording" elapsed={3725} systemLevelRef={level(0.05)} rippleActive={false} uploadProgress={0} uploadStepLabel="" />
        </Specimen>
        <Specimen label="SessionCircle: confirm" box="circle">
          <SessionCircle phase="confirm" elapsed={3725} systemLevelRef={level(0)} rippleActive={false} uploadProgress={0} uploadStepLabel="" />
        </Specimen>
        <Specimen label="SessionCircle: uploading" box="circle">
          <SessionCircle phase="uploading" elapsed={3725} systemLevelRef={level(0)} rippleActive={false} uploadProgress={0.45} uploadStepLabel="Uploading recordings…" />
        </Specimen>
        <Specimen label="SessionCircle: done" box="circle">
          <SessionCircle phase="done" elapsed={3725} systemLevelRef={level(0)} rippleActive={false} uploadProgress={1} uploadStepLabel="" />
        </Specimen>
        <Specimen label="ProgressRing: 0, 0.6, complete">
          <div className="gallery-row">
            <ProgressRing progress={0} />
            <ProgressRing progress={0.6} />
            <ProgressRing progress={1} complete />
          </div>
        </Specimen>
        <Specimen label="TrackFailureIcon: microphone, speaker">
          <div className="gallery-row">
            <TrackFailureIcon track="microphone" size={20} />
            <TrackFailureIcon track="speaker" size={20} />
          </div>
        </Specimen>
        <Specimen label="RecordingMicControl: live, muted, failed, picker disabled">
          <div className="gallery-row">
            <RecordingMicControl devices={DEVICES} selectedId="builtin" isMuted={false} micFailed={false} pickerDisabled={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.15)} />
            <RecordingMicControl devices={DEVICES} selectedId="builtin" isMuted micFailed={false} pickerDisabled={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.15)} />
            <RecordingMicControl devices={DEVICES} selectedId="builtin" isMuted={false} micFailed pickerDisabled={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.15)} />
            <RecordingMicControl devices={DEVICES} selectedId="builtin" isMuted={false} micFailed={false} pickerDisabled onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.15)} />
          </div>
        </Specimen>
        <Specimen label="RecordingMicControl: list open" box="upward" openWith=".mic-pill-rec-toggle">
          <RecordingMicControl devices={DEVICES} selectedId="usb" isMuted={false} micFailed={false} pickerDisabled={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={level(0.05)} />
        </Specimen>
        <Specimen label="ControlBar: recording">
          <ControlBar micDevices={DEVICES} selectedMicId="builtin" micMuted={false} onToggleMicMute={noop} onSelectMicDevice={noop} micLevelRef={level(0.1)} micFailed={false} micPickerDisabled={false} isStopping={false} onStop={noop} />
        </Specimen>
        <Specimen label="ControlBar: stopping">
          <ControlBar micDevices={DEVICES} selectedMicId="builtin" micMuted micFailed={false} onToggleMicMute={noop} onSelectMicDevice={noop} micLevelRef={level(0)} micPickerDisabled={false} isStopping onStop={noop} />
        </Specimen>
      </Section>

      <Section title="Warnings">
        <Specimen label="WarningChip: every type, dismissable">
          <div className="gallery-stack">
            {WARNING_TYPES.map((type) => (
              <WarningChip key={type} type={type} onDismiss={noop} />
            ))}
          </div>
        </Specimen>
        <Specimen label="WarningChip without dismiss; SlowStartNotice: not started, compact, died, idle">
          <div className="gallery-stack">
            <WarningChip type="limit" />
            <SlowStartNotice state="not_started" onStop={noop} />
            <SlowStartNotice state="not_started" compact onStop={noop} />
            <SlowStartNotice state="died" onStop={noop} />
            <SlowStartNotice state="idle" onStop={noop} />
          </div>
        </Specimen>
      </Section>

      <Section title="Save">
        <Specimen label="SaveSessionForm: no language yet" box="tall">
          <SaveSessionForm onSave={noop} onDiscard={() => Promise.resolve()} sessionElapsedSeconds={65} targetLanguage={language} onLanguageChange={setLanguage} disabled={false} />
        </Specimen>
        <Specimen label="SaveSessionForm: upload error and notices" box="tall">
          <SaveSessionForm
            onSave={noop}
            onDiscard={() => Promise.resolve()}
            sessionElapsedSeconds={3725}
            targetLanguage="ja"
            onLanguageChange={noop}
            disabled={false}
            uploadError="Upload failed. Check your connection and try again."
            statusTitle="Recording saved"
            saveLabel="Save again"
            saveNotices={[
              { message: 'Your microphone was not recorded.', tone: 'danger' },
              { message: 'The tutor side started late.', tone: 'warning' },
              { message: 'Only the tutor side will be uploaded.', tone: 'info' },
            ]}
          />
        </Specimen>
        <Specimen label="SaveSessionForm: disabled while saving" box="tall">
          <SaveSessionForm onSave={noop} onDiscard={() => Promise.resolve()} sessionElapsedSeconds={600} targetLanguage="sv" onLanguageChange={noop} disabled />
        </Specimen>
        <Specimen label="LanguagePicker: open" box="top" openWith=".lang-picker-pill">
          <div className="gallery-stack">
            <LanguagePicker value="fr" onChange={noop} />
          </div>
        </Specimen>
        <Specimen label="DiscardDialog: asking" box="tall">
          <InPlace render={(el) => <DiscardDialog open container={el} onCancel={noop} onConfirm={noop} />} />
        </Specimen>
        <Specimen label="DiscardDialog: discarding" box="tall">
          <InPlace render={(el) => <DiscardDialog open pending container={el} onCancel={noop} onConfirm={noop} />} />
        </Specimen>
        <Specimen label="DiscardDialog: failed" box="tall">
          <InPlace
            render={(el) => (
              <DiscardDialog
                open
                container={el}
                error={"We couldn't discard this recording.\nTry again."}
                onCancel={noop}
                onConfirm={noop}
              />
            )}
          />
        </Specimen>
      </Section>

      <Section title="First-run primer">
        <Specimen label="PrimerIntro" box="tall">
          <PrimerIntro onContinue={noop} />
        </Specimen>
        <Specimen label="PrimerStep: screen, request" box="tall">
          <PrimerStep kind="screen" state="request" onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerStep: screen, waiting" box="tall">
          <PrimerStep kind="screen" state="request" busy onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerStep: screen, recovery" box="tall">
          <PrimerStep kind="screen" state="recovery" onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerStep: microphone, request" box="tall">
          <PrimerStep kind="mic" state="request" onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerStep: microphone, recovery" box="tall">
          <PrimerStep kind="mic" state="recovery" onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerStep: microphone, leaving" box="tall">
          <PrimerStep kind="mic" state="request" exiting onAllow={noop} onOpenSettings={noop} />
        </Specimen>
        <Specimen label="PrimerConfirm" box="tall">
          <PrimerConfirm onContinue={noop} />
        </Specimen>
        <Specimen label="PermissionPrimer: resumed at the microphone" box="tall">
          <PermissionPrimer
            screenGranted
            micGranted={false}
            resumeAtMic
            onArmScreen={noop}
            onRequestMic={() => Promise.resolve(false)}
            onOpenScreenSettings={noop}
            onOpenMicSettings={noop}
            onComplete={noop}
          />
        </Specimen>
      </Section>
    </div>
  );
}

/** The time the page gives its timers (the done check, the primer) before it says it is ready. */
const SETTLE_MS = 600;

function Frame({ theme }: { theme: ThemeMode }) {
  useEffect(() => {
    const report = () =>
      window.parent.postMessage({ galleryFrame: theme, height: document.documentElement.scrollHeight }, location.origin);
    const observer = new ResizeObserver(report);
    observer.observe(document.body);
    const timer = setTimeout(() => {
      document.documentElement.dataset.galleryReady = 'true';
      report();
    }, SETTLE_MS);
    return () => {
      observer.disconnect();
      clearTimeout(timer);
    };
  }, [theme]);
  return <Gallery theme={theme} />;
}

const THEMES: ThemeMode[] = ['light', 'dark'];

function SideBySide() {
  const [heights, setHeights] = useState<Record<string, number>>({});
  const [ready, setReady] = useState<string[]>([]);
  const frames = useRef<Record<string, HTMLIFrameElement | null>>({});
  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (event.origin !== location.origin) return;
      const data = event.data as { galleryFrame?: string; height?: number };
      if (typeof data?.galleryFrame !== 'string' || typeof data.height !== 'number') return;
      const name = data.galleryFrame;
      setHeights((h) => ({ ...h, [name]: data.height as number }));
      if (frames.current[name]?.contentDocument?.documentElement.dataset.galleryReady === 'true') {
        setReady((r) => (r.includes(name) ? r : [...r, name]));
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);
  useEffect(() => {
    if (ready.length === THEMES.length) document.documentElement.dataset.galleryReady = 'true';
  }, [ready]);
  return (
    <div className="gallery-frames">
      {THEMES.map((theme) => (
        <iframe
          key={theme}
          ref={(el) => {
            frames.current[theme] = el;
          }}
          title={`Components, ${theme} theme`}
          src={`?theme=${theme}`}
          style={heights[theme] ? { height: heights[theme] } : undefined}
        />
      ))}
    </div>
  );
}

const requested = new URLSearchParams(location.search).get('theme');
const root = document.getElementById('root');
if (root) {
  let page: ReactNode = <SideBySide />;
  if (isThemeMode(requested) && requested !== 'system') {
    applyThemeClass(requested);
    page = <Frame theme={requested} />;
  }
  createRoot(root).render(<StrictMode>{page}</StrictMode>);
}
