// A page that runs only the update machine, for the browser test of its telemetry:
// it shows the state, and records how each request of the page's fetch ended.
import { createRoot } from 'react-dom/client';
import { StrictMode } from 'react';
import { UpdatePill, useUpdater } from '../../../src/update';

declare global {
  interface Window {
    __fetchOutcomes: string[];
  }
}

window.__fetchOutcomes = [];
const pageFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
  try {
    const response = await pageFetch(input, init);
    window.__fetchOutcomes.push(`status ${response.status}`);
    return response;
  } catch (error) {
    window.__fetchOutcomes.push(`threw ${String(error)}`);
    throw error;
  }
};

function UpdateOnly() {
  const { state, restartNow, tryAgain } = useUpdater();
  return (
    <div style={{ position: 'relative', height: 200 }}>
      <output id="state">{state}</output>
      <UpdatePill state={state} isRecording={false} onRestartNow={restartNow} onTryAgain={tryAgain} />
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <UpdateOnly />
  </StrictMode>,
);
