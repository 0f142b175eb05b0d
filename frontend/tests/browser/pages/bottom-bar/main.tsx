// The bottom bar between two buttons, hidden unless the address says "?shown".
import { createRoot } from 'react-dom/client';
import { BottomBar } from '../../../../src/ui';

const hidden = !window.location.search.includes('shown');

createRoot(document.getElementById('root') as HTMLElement).render(
  <>
    <button type="button">Before</button>
    <BottomBar themeMode="system" onThemeChange={() => undefined} userName="Ada Lovelace" onSignOut={() => undefined} hidden={hidden} />
    <button type="button">After</button>
  </>,
);
