import type { CSSProperties, ReactNode } from 'react';

export interface TooltipProps {
  text: string;
  children: ReactNode;
  position?: 'top' | 'bottom';
  align?: 'center' | 'left' | 'right';
  delay?: number;
  hidden?: boolean;
}

/** A hover label around an icon button. */
export function Tooltip({ text, children, position = 'top', align = 'center', delay = 80, hidden = false }: TooltipProps) {
  const classes = ['tooltip-wrap', `tooltip-${position}`];
  if (align !== 'center') classes.push(`tooltip-${align}`);
  if (hidden) classes.push('tooltip-hidden');
  const style = { '--tooltip-delay': `${delay}ms` } as CSSProperties;
  return (
    <span className={classes.join(' ')} style={style} aria-label={text}>
      {children}
      <span className="tooltip-bubble" role="tooltip">
        {text}
      </span>
    </span>
  );
}
