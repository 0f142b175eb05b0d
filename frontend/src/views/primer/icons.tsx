import type { ReactNode } from 'react';

export interface PrimerIconProps {
  size?: number;
  className?: string;
}

function StrokeIcon({ size, strokeWidth, className, children }: PrimerIconProps & { strokeWidth: number; children: ReactNode }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function AudioBarsIcon({ size = 20, className }: PrimerIconProps) {
  return (
    <StrokeIcon size={size} strokeWidth={1.85} className={className}>
      <path d="M2 10v3" />
      <path d="M6 6v11" />
      <path d="M10 3v18" />
      <path d="M14 8v7" />
      <path d="M18 5v13" />
      <path d="M22 10v3" />
    </StrokeIcon>
  );
}

export function MicOutlineIcon({ size = 20, className }: PrimerIconProps) {
  return (
    <StrokeIcon size={size} strokeWidth={1.85} className={className}>
      <rect x="9" y="2" width="6" height="11" rx="3" />
      <path d="M5 10v1a7 7 0 0 0 14 0v-1" />
      <line x1="12" y1="19" x2="12" y2="22" />
    </StrokeIcon>
  );
}

export function CheckMarkIcon({ size = 19, className }: PrimerIconProps) {
  return (
    <StrokeIcon size={size} strokeWidth={2.2} className={className}>
      <path d="M20 6 9 17l-5-5" />
    </StrokeIcon>
  );
}
