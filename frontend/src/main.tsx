import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { initCrashReporting } from './crash';
import './styles/index.css';
import { installPaintedShadows } from './ui/paintedShadow';

initCrashReporting();
installPaintedShadows();

const rootElement = document.getElementById('root');
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
