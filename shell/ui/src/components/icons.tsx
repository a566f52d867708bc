// Small line icons drawn with the current text colour.
import type { ReactNode } from "react";

function Icon({ children, size = 16 }: { children: ReactNode; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const HomeIcon = () => (
  <Icon>
    <path d="M3 11l9-8 9 8" />
    <path d="M5 10v10h14V10" />
  </Icon>
);
export const RecentsIcon = () => (
  <Icon>
    <rect x="5" y="5" width="14" height="14" rx="2" />
  </Icon>
);
export const BackIcon = () => (
  <Icon>
    <path d="M16 5l-9 7 9 7z" />
  </Icon>
);
export const PowerIcon = () => (
  <Icon>
    <path d="M12 3v9" />
    <path d="M6.3 7.5a8 8 0 1 0 11.4 0" />
  </Icon>
);
export const RecordIcon = ({ on }: { on: boolean }) => (
  <Icon>{on ? <rect x="7" y="7" width="10" height="10" rx="1" fill="currentColor" /> : <circle cx="12" cy="12" r="6" fill="currentColor" />}</Icon>
);
export const CameraIcon = () => (
  <Icon>
    <path d="M4 8h3l2-3h6l2 3h3v11H4z" />
    <circle cx="12" cy="13" r="3.5" />
  </Icon>
);
export const FolderIcon = () => (
  <Icon>
    <path d="M3 6h6l2 2h10v11H3z" />
  </Icon>
);
export const GearIcon = () => (
  <Icon>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />
  </Icon>
);
export const UnplugIcon = () => (
  <Icon>
    <path d="M18 6L6 18M6 6l12 12" />
  </Icon>
);
export const PhoneIcon = ({ apple }: { apple: boolean }) => (
  <Icon size={22}>
    <rect x="6" y="2" width="12" height="20" rx={apple ? 3 : 1.5} />
    {apple ? <path d="M10 5h4" /> : <circle cx="12" cy="18.5" r="0.8" fill="currentColor" />}
  </Icon>
);
export const SpeakerIcon = ({ muted }: { muted: boolean }) => (
  <Icon>
    <path d="M4 9h4l5-4v14l-5-4H4z" />
    {muted ? <path d="M17 9l5 6M22 9l-5 6" /> : <path d="M17 8a5 5 0 0 1 0 8" />}
  </Icon>
);
export const VolumeIcon = ({ up }: { up: boolean }) => (
  <Icon>
    <path d="M4 9h4l5-4v14l-5-4H4z" />
    <path d="M16 12h6" />
    {up && <path d="M19 9v6" />}
  </Icon>
);
export const MacroIcon = ({ on }: { on: boolean }) => (
  <Icon>
    <rect x="3" y="6" width="18" height="12" rx="3" />
    <circle cx="9" cy="12" r="2.5" fill={on ? "currentColor" : "none"} />
    <path d="M14 10l4 2-4 2z" />
  </Icon>
);
export const RotateIcon = () => (
  <Icon>
    <path d="M20 12a8 8 0 1 1-2.3-5.7" />
    <path d="M20 4v5h-5" />
  </Icon>
);
export const CommandIcon = () => (
  <Icon>
    <path d="M9 6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z" />
  </Icon>
);
export const PinIcon = ({ on }: { on: boolean }) => (
  <Icon>
    <path d="M12 17v5" />
    <path d="M8 3h8l-1 6 3 4H6l3-4z" fill={on ? "currentColor" : "none"} />
  </Icon>
);
export const TrashIcon = () => (
  <Icon>
    <path d="M4 7h16" />
    <path d="M10 11v6M14 11v6" />
    <path d="M6 7l1 13h10l1-13" />
    <path d="M9 7V4h6v3" />
  </Icon>
);
