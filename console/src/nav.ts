// Where the console is: the screen and its parameters live in the address
// after "#", so a reload or the back button lands where the user was. Screens
// import `go` from here, never from the shell that imports them.
import type { User } from "./types";

export type Route = { screen: string; params: URLSearchParams };

export const HOME = "today";

export function readRoute(): Route {
  const raw = location.hash.replace(/^#\/?/, "");
  const [screen, query] = raw.split("?");
  return { screen: screen || HOME, params: new URLSearchParams(query ?? "") };
}

export function go(screen: string, params: Record<string, string> = {}) {
  const q = new URLSearchParams(params).toString();
  location.hash = `#/${screen}${q ? `?${q}` : ""}`;
}

// The shell's tabs in order; each one's Alt key switches to it from anywhere.
// `hidden` screens are reached from another (the chair, from a patient or a
// visit) and have no tab; `clinical` ones are for the owner and dentists.
// `desktopOnly` screens exist on the desktop edition; `mainPcOnly` ones are not
// offered on another PC that reaches the main PC over the clinic network.
export type Screen = {
  id: string;
  label: string;
  key: string;
  ownerOnly?: boolean;
  clinical?: boolean;
  hidden?: boolean;
  desktopOnly?: boolean;
  mainPcOnly?: boolean;
};

export const SCREENS: Screen[] = [
  { id: "today", label: "Today", key: "t" },
  { id: "diary", label: "Diary", key: "1" },
  { id: "patients", label: "Patients", key: "2" },
  { id: "messages", label: "Messages", key: "3" },
  { id: "money", label: "Bills & payments", key: "4" },
  { id: "recalls", label: "Recalls", key: "5" },
  { id: "clinic", label: "Clinic", key: "6" },
  { id: "warranties", label: "Warranties", key: "7" },
  { id: "staff", label: "Staff", key: "8", ownerOnly: true },
  { id: "security", label: "Security", key: "9" },
  { id: "lab", label: "Lab work", key: "0" },
  { id: "requests", label: "Requests", key: "r" },
  { id: "books", label: "Books", key: "b" },
  { id: "insights", label: "Practice", key: "p", ownerOnly: true },
  { id: "enquiries", label: "Enquiries", key: "e" },
  { id: "broadcasts", label: "Broadcasts", key: "o" },
  { id: "chair", label: "At the chair", key: "", clinical: true, hidden: true },
  { id: "backups", label: "Backups", key: "k", ownerOnly: true, desktopOnly: true },
  { id: "network", label: "Network", key: "n", ownerOnly: true, desktopOnly: true, mainPcOnly: true },
  { id: "reading", label: "Reading", key: "g", desktopOnly: true },
];

// Where the console runs: the desktop edition, and reached from another PC.
export type Place = { desktop: boolean; remote: boolean };

export const screensFor = (user: User, place: Place = { desktop: false, remote: false }) =>
  SCREENS.filter(
    (s) =>
      (!s.ownerOnly || user.role === "owner") &&
      (!s.clinical || user.role === "owner" || user.role === "dentist") &&
      (!s.desktopOnly || place.desktop) &&
      (!s.mainPcOnly || !place.remote),
  );
