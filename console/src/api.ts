// Talks to the clinic's API on the same server. Every refusal reaches the
// screen as the API worded it.

const TOKEN_KEY = "vc.token";

export class ApiError extends Error {
  status: number;
  constructor(status: number, message: string) {
    super(message);
    this.status = status;
  }
}

export function token(): string {
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}

export function setToken(t: string) {
  if (t) sessionStorage.setItem(TOKEN_KEY, t);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// Called when the session is no longer accepted, so the shell can show sign-in.
let onSignedOut: (message: string) => void = () => {};
export function whenSignedOut(fn: (message: string) => void) {
  onSignedOut = fn;
}

// The tabs of one browser share a sign-in: a new tab asks the open ones for
// their session instead of asking the person again. The token still lives in
// each tab's session storage only, so closing the browser ends it, and it
// never leaves this origin (a BroadcastChannel reaches same-origin tabs only).
type SessionNote = { kind: "ask" } | { kind: "token"; token: string } | { kind: "signed-out"; token: string };
const channel: BroadcastChannel | null =
  typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel("vc.session");
let lent: ((t: string) => void) | null = null;
channel?.addEventListener("message", (e: MessageEvent<SessionNote>) => {
  const note = e.data;
  if (note.kind === "ask" && token()) channel.postMessage({ kind: "token", token: token() } satisfies SessionNote);
  if (note.kind === "token" && lent) lent(note.token);
  // Signing out in one tab signs out the tabs that share its session.
  if (note.kind === "signed-out" && note.token === token()) {
    setToken("");
    onSignedOut("You signed out in another tab.");
  }
});

// The session of another open tab, or "" when none answers in time.
export function borrowSession(waitMs = 300): Promise<string> {
  if (!channel || token()) return Promise.resolve(token());
  return new Promise((done) => {
    const timer = setTimeout(() => {
      lent = null;
      done("");
    }, waitMs);
    lent = (t) => {
      clearTimeout(timer);
      lent = null;
      setToken(t);
      done(t);
    };
    channel.postMessage({ kind: "ask" } satisfies SessionNote);
  });
}

// Ends this tab's session and those of the tabs sharing it.
export function signOutEverywhere() {
  const t = token();
  setToken("");
  if (t) channel?.postMessage({ kind: "signed-out", token: t } satisfies SessionNote);
}

type FieldError = { loc?: (string | number)[]; msg?: string };

// The API answers {"detail": "sentence"} or, for a form that failed its
// checks, {"detail": [{loc, msg}, ...]}: one line per field then.
export function messageOf(status: number, body: unknown): string {
  const detail = (body as { detail?: unknown } | null)?.detail;
  if (typeof detail === "string" && detail) return detail;
  if (Array.isArray(detail)) {
    const lines = (detail as FieldError[]).map((e) => {
      const field = (e.loc ?? []).filter((p) => p !== "body" && p !== "query").join(".");
      return field ? `${field}: ${e.msg ?? ""}` : e.msg ?? "";
    });
    if (lines.length) return lines.join("\n");
  }
  if (status === 0) return "The clinic's server cannot be reached. Check the connection and try again.";
  return `The server answered ${status}.`;
}

export async function api<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const t = token();
  if (t) headers.Authorization = `Bearer ${t}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, messageOf(0, null));
  }
  const text = await res.text();
  let data: unknown = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const message = messageOf(res.status, data);
    if (res.status === 401 && t) {
      setToken("");
      onSignedOut(message);
    }
    throw new ApiError(res.status, message);
  }
  return data as T;
}

export const get = <T = any>(path: string) => api<T>("GET", path);
export const post = <T = any>(path: string, body: unknown = {}) => api<T>("POST", path, body);
export const patch = <T = any>(path: string, body: unknown) => api<T>("PATCH", path, body);

export function qs(params: Record<string, string | number | boolean | undefined>): string {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== "") u.set(k, String(v));
  const s = u.toString();
  return s ? `?${s}` : "";
}
export const del = <T = any>(path: string) => api<T>("DELETE", path);

// A multipart form (a file upload); the browser writes the boundary.
export async function upload<T = any>(path: string, form: FormData): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const t = token();
  if (t) headers.Authorization = `Bearer ${t}`;
  let res: Response;
  try {
    res = await fetch(path, { method: "POST", headers, body: form });
  } catch {
    throw new ApiError(0, messageOf(0, null));
  }
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) throw new ApiError(res.status, messageOf(res.status, data));
  return data as T;
}

// An image the API serves only with the bearer token, as an object URL the
// caller revokes when done.
export async function blobUrl(path: string): Promise<string> {
  const res = await fetch(path, { headers: { Authorization: `Bearer ${token()}` } });
  if (!res.ok) {
    let data: unknown = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    throw new ApiError(res.status, messageOf(res.status, data));
  }
  return URL.createObjectURL(await res.blob());
}
