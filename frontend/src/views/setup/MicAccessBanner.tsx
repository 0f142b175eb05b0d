export interface MicAccessBannerProps {
  onOpenSettings: () => void;
}

/** Shown on the setup view while microphone access is missing. */
export function MicAccessBanner({ onOpenSettings }: MicAccessBannerProps) {
  return (
    <div className="mic-banner">
      <span className="mic-banner-text">Microphone access needed</span>
      <button type="button" className="mic-settings-btn" onClick={onOpenSettings}>
        Open Settings
      </button>
    </div>
  );
}
