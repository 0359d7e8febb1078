// Money, dates and times as the front desk reads them. Diary times are the
// clinic's wall clock (IST) sent as "YYYY-MM-DDTHH:MM:SS" without a zone, so
// they are handled as text and minutes, never through the browser's zone.

const GROUPED = new Intl.NumberFormat("en-IN", { maximumFractionDigits: 0, useGrouping: true });

// ₹1,23,456: the clinic's rule, the same as the API's `*_display` texts:
// whole rupees, lakh grouping, no paise anywhere, a minus before the sign.
export function rupees(n: number | null | undefined): string {
  const v = Math.trunc(n ?? 0);
  return `${v < 0 ? "-" : ""}₹${GROUPED.format(Math.abs(v))}`;
}

// An amount as the desk typed it, sent as typed: a whole number goes as a
// number; anything else (12.5, "12,5") goes too, so the API answers in its
// own words rather than the console rounding it quietly.
export function amount(text: string): number | string {
  const t = text.trim();
  if (t === "") return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : t;
}

// Today's date at the clinic, whatever zone the computer is set to.
export function clinicToday(): string {
  return new Intl.DateTimeFormat("en-CA", {
    timeZone: "Asia/Kolkata",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
  }).format(new Date());
}

// The clinic's wall-clock time now as minutes after midnight.
export function clinicNowMinutes(): number {
  const parts = new Intl.DateTimeFormat("en-GB", {
    timeZone: "Asia/Kolkata",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).formatToParts(new Date());
  const h = Number(parts.find((p) => p.type === "hour")?.value ?? 0);
  const m = Number(parts.find((p) => p.type === "minute")?.value ?? 0);
  return h * 60 + m;
}

// Machine stamps (created_at and the like) are UTC: the clinic's day of one.
export function stampDay(utc: string): string {
  const d = new Date(`${utc.slice(0, 19)}Z`);
  if (Number.isNaN(d.getTime())) return utc.slice(0, 10);
  return new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Kolkata" }).format(d);
}

export function addDays(day: string, n: number): string {
  const d = new Date(`${day}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
}

export function minutesOf(hhmm: string): number {
  const [h, m] = hhmm.split(":").map(Number);
  return (h || 0) * 60 + (m || 0);
}

export function hhmm(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return `${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}`;
}

// "14:30" shown as "2:30 pm".
export function clock(hhmmText: string): string {
  const mins = minutesOf(hhmmText);
  const h = Math.floor(mins / 60);
  const m = mins % 60;
  const suffix = h < 12 ? "am" : "pm";
  const h12 = h % 12 === 0 ? 12 : h % 12;
  return `${h12}:${String(m).padStart(2, "0")} ${suffix}`;
}

export function timeOf(dt: string): string {
  return dt.slice(11, 16);
}

export function dayOf(dt: string): string {
  return dt.slice(0, 10);
}

// "2026-12-16" shown as "Wed 16 Dec 2026".
export function longDay(day: string): string {
  const d = new Date(`${day}T00:00:00Z`);
  return new Intl.DateTimeFormat("en-IN", {
    timeZone: "UTC",
    weekday: "short",
    day: "numeric",
    month: "short",
    year: "numeric",
  }).format(d);
}

export function when(dt: string | null | undefined): string {
  if (!dt) return "";
  return `${longDay(dayOf(dt))}, ${clock(timeOf(dt))}`;
}

export function words(slug: string): string {
  const s = slug.replace(/[_-]+/g, " ").trim();
  return s ? s[0].toUpperCase() + s.slice(1) : "";
}

// A patient's age as a clinician reads it: months under two years (an infant's
// dose and chart depend on them), years from then on.
export function ageText(dob: string | null, years: number | null): string {
  if (years === null) return "";
  if (dob && years < 2) {
    const [y, m, d] = dob.split("-").map(Number);
    const [ty, tm, td] = clinicToday().split("-").map(Number);
    const months = (ty - y) * 12 + (tm - m) - (td < d ? 1 : 0);
    return `${months} month${months === 1 ? "" : "s"}`;
  }
  return `${years} year${years === 1 ? "" : "s"}`;
}
