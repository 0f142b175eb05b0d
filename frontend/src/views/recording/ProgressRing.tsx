import { useEffect, useRef } from 'react';

export interface ProgressRingProps {
  progress: number;
  size?: number;
  strokeWidth?: number;
  complete?: boolean;
}

/** The arc's dash offset for a progress value; outside 0 to 1 it is clamped. */
export function ringOffset(circumference: number, progress: number): number {
  const p = Number.isNaN(progress) ? 0 : Math.min(1, Math.max(0, progress));
  return circumference * (1 - p);
}

/** A circular progress arc that starts at the top and runs clockwise. */
export function ProgressRing({ progress, size = 66, strokeWidth = 2.5, complete = false }: ProgressRingProps) {
  const radius = (size - strokeWidth) / 2;
  const circumference = 2 * Math.PI * radius;
  const centre = size / 2;
  const arc = useRef<SVGCircleElement>(null);

  // The arc first renders empty; the offset then follows the progress, so the style
  // sheet's transition animates each change.
  useEffect(() => {
    if (arc.current) arc.current.style.strokeDashoffset = String(ringOffset(circumference, progress));
  }, [progress, circumference]);

  return (
    <svg
      className={complete ? 'progress-ring-svg progress-ring-complete' : 'progress-ring-svg'}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      aria-hidden="true"
    >
      <circle className="progress-ring-track" cx={centre} cy={centre} r={radius} fill="none" strokeWidth={strokeWidth} />
      <circle
        ref={arc}
        className="progress-ring-arc"
        cx={centre}
        cy={centre}
        r={radius}
        fill="none"
        strokeWidth={strokeWidth}
        strokeDasharray={circumference}
        strokeLinecap="round"
        transform={`rotate(-90 ${centre} ${centre})`}
        style={{ strokeDashoffset: circumference }}
      />
    </svg>
  );
}
