export interface ScreenPermissionCardProps {
  expired: boolean;
  onOpenSettings: () => void;
}

const TEXTS = {
  needed: {
    heading: 'Screen Recording permission needed',
    description:
      'Velmoranth Recorder needs Screen Recording permission to capture system audio from your tutoring sessions.',
  },
  expired: {
    heading: 'macOS reset your permission',
    description:
      'macOS periodically resets Screen Recording permissions for security. Please re-authorize Velmoranth Recorder to continue capturing audio.',
  },
} as const;

/** The full-page card shown while the system-audio permission is missing. */
export function ScreenPermissionCard({ expired, onOpenSettings }: ScreenPermissionCardProps) {
  const text = expired ? TEXTS.expired : TEXTS.needed;
  return (
    <div className={expired ? 'permission-card expired' : 'permission-card'}>
      <h2 className="permission-heading">{text.heading}</h2>
      <p className="permission-description">{text.description}</p>
      <ol className="steps">
        <li>Click "Open System Settings" below</li>
        <li>Find "Velmoranth Recorder" in the list</li>
        <li>Toggle the switch on</li>
        <li>The app will restart automatically</li>
      </ol>
      <button type="button" className="open-settings-btn" onClick={onOpenSettings}>
        Open System Settings
      </button>
    </div>
  );
}
