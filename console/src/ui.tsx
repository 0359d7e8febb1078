import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { get, qs } from "./api";
import type { Patient } from "./types";

export function Loading({ what }: { what: string }) {
  return (
    <p class="loading" role="status">
      <span class="spinner" aria-hidden="true" /> Loading {what}…
    </p>
  );
}

// Is a key press meant for a text field (so a one-key shortcut must leave it)?
export function typingIn(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
  if (el.tagName !== "INPUT") return false;
  const type = (el as HTMLInputElement).type;
  return !["button", "checkbox", "radio", "submit", "reset", "file", "range", "color"].includes(type);
}

// Esc closes what `close` closes while `open` (a panel, a form, a dialog).
export function useEscape(open: boolean, close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);
}

// Up and down move through a list's items (`[data-item]` inside `list`); down
// from the search field above it enters the list, up from its first item
// goes back to the field.
export function listArrows(e: KeyboardEvent, list: HTMLElement | null, field?: HTMLElement | null) {
  if ((e.key !== "ArrowDown" && e.key !== "ArrowUp") || !list) return;
  const items = Array.from(list.querySelectorAll<HTMLElement>("[data-item]"));
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: HTMLElement | null | undefined;
  if (at < 0) next = e.key === "ArrowDown" ? items[0] : null;
  else if (e.key === "ArrowDown") next = items[Math.min(items.length - 1, at + 1)];
  else next = at === 0 ? field : items[at - 1];
  if (!next) return;
  e.preventDefault();
  next.focus();
}

// On a tablet or phone the detail sits under the list: bring it into view
// when it opens, or a tap seems to do nothing.
export function useScrollIntoViewWhenStacked(selector: string, key: string) {
  useEffect(() => {
    if (!key || !window.matchMedia("(max-width: 1100px)").matches) return;
    document.querySelector(selector)?.scrollIntoView({ block: "start" });
  }, [key]);
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

export function ErrorBox({ message, onRetry }: { message: string; onRetry?: () => void }) {
  if (!message) return null;
  return (
    <div class="error" role="alert">
      <span class="error-text">{message}</span>
      {onRetry && (
        <button type="button" class="link" onClick={onRetry}>
          Try again
        </button>
      )}
    </div>
  );
}

export function Notice({ children }: { children: ComponentChildren }) {
  return (
    <div class="notice" role="status">
      {children}
    </div>
  );
}

// Loads something when a key changes; `reload` fetches it again. `data` is
// only ever what was loaded for the current key: while another day (or
// patient) loads, or after its load failed, it is null, never the last one's.
// A reload of the same key keeps showing what it had meanwhile.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const key = JSON.stringify(deps);
  const [held, setHeld] = useState<{ key: string; data: T } | null>(null);
  // A refusal belongs to the key it came for too: another day's failure is
  // never shown under this day's heading.
  const [failed, setFailed] = useState<{ key: string; message: string } | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    setFailed(null);
    load().then(
      (d) => {
        if (mine !== seq.current) return;
        setHeld({ key, data: d });
        setLoading(false);
      },
      (e: Error) => {
        if (mine !== seq.current) return;
        setFailed({ key, message: e.message });
        setLoading(false);
      },
    );
  }, deps);
  useEffect(run, [run]);
  const data = held && held.key === key ? held.data : null;
  const error = failed && failed.key === key ? failed.message : "";
  const setData = useCallback((d: T) => setHeld({ key, data: d }), [key]);
  // Right after the deps change, the load has not started yet: that render is
  // loading too, never an empty screen without data.
  return { data, error, loading: loading || (data === null && !error), reload: run, setData };
}

// Runs one action at a time for a form: the form's fields stay as typed
// whatever the answer, and the refusal is shown beside it.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(async <T,>(action: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError("");
    try {
      return await action();
    } catch (e) {
      setError((e as Error).message);
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, setError };
}

export function Field(props: {
  label: string;
  children: ComponentChildren;
  hint?: string;
  wide?: boolean;
}) {
  return (
    <label class={props.wide ? "field wide" : "field"}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="hint">{props.hint}</span>}
    </label>
  );
}

// Search as you type, by name or phone digits; picks one patient.
export function PatientPicker(props: {
  onPick: (p: Patient) => void;
  autoFocus?: boolean;
  label?: string;
}) {
  const [q, setQ] = useState("");
  const [items, setItems] = useState<Patient[]>([]);
  const [error, setError] = useState("");
  const [searching, setSearching] = useState(false);
  useEffect(() => {
    if (q.trim().length < 2) {
      setItems([]);
      setError("");
      return;
    }
    let live = true;
    setSearching(true);
    const t = setTimeout(() => {
      get<{ items: Patient[] }>(`/patients${qs({ q: q.trim(), limit: 8 })}`).then(
        (r) => {
          if (!live) return;
          setItems(r.items);
          setError("");
          setSearching(false);
        },
        (e: Error) => {
          if (!live) return;
          setError(e.message);
          setSearching(false);
        },
      );
    }, 200);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [q]);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  return (
    <div class="picker" onKeyDown={(e) => listArrows(e, list.current, field.current)}>
      <Field label={props.label ?? "Patient"}>
        <input
          ref={field}
          type="search"
          value={q}
          autoFocus={props.autoFocus}
          placeholder="Name or mobile number"
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
        />
      </Field>
      <ErrorBox message={error} />
      {searching && <p class="hint">Searching…</p>}
      {!searching && q.trim().length >= 2 && items.length === 0 && !error && (
        <Empty>No patient matches “{q.trim()}”.</Empty>
      )}
      {items.length > 0 && (
        <ul class="picks" ref={list}>
          {items.map((p) => (
            <li key={p.id}>
              <button type="button" data-item onClick={() => props.onPick(p)}>
                <strong>{p.name}</strong> <span class="muted">{p.phone}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function StatusTag({ status }: { status: string }) {
  return <span class={`tag tag-${status}`}>{status.replace(/_/g, " ")}</span>;
}

// A text field or select tied to a piece of state: what is typed stays typed.
export function bind(value: string, set: (v: string) => void, event: "input" | "change" = "input") {
  const handler = (e: Event) => set((e.target as HTMLInputElement | HTMLSelectElement).value);
  return event === "input" ? { value, onInput: handler } : { value, onChange: handler };
}

type Condition = { key: string; label: string; group: string };
let conditionList: Promise<Condition[]> | null = null;
// The condition vocabulary, fetched once per sign-in page load.
function conditions(): Promise<Condition[]> {
  conditionList ??= get<{ items: Condition[] }>("/medical-conditions").then(
    (r) => r.items,
    (e) => {
      conditionList = null;
      throw e;
    },
  );
  return conditionList;
}

// A flag counts when ticked, or when its text says something other than no.
function flagOn(v: unknown): boolean {
  if (typeof v === "boolean") return v;
  if (typeof v !== "string") return false;
  const t = v.trim().toLowerCase();
  return t !== "" && t !== "no" && t !== "false" && t !== "0";
}

// What the chair must know before treating (blood thinners, a penicillin
// allergy): a patient's ticked medical flags, for clinical staff only. An
// empty list says nothing: it is not clearance.
export function MedicalAlerts({ flags }: { flags?: Record<string, unknown> | null }) {
  const vocab = useLoad(conditions, []);
  const on = Object.entries(flags ?? {}).filter(([, v]) => flagOn(v));
  if (on.length === 0) return null;
  const label = (key: string) =>
    vocab.data?.find((c) => c.key === key)?.label ?? key.replace(/[_-]+/g, " ").replace(/^./, (c) => c.toUpperCase());
  return (
    <div class="alerts" role="note" aria-label="Medical alerts">
      <strong>Medical alerts</strong>
      <ul>
        {on.map(([key, v]) => (
          <li key={key}>
            {label(key)}
            {typeof v === "string" && v.trim().toLowerCase() !== "yes" ? `: ${v.trim()}` : ""}
          </li>
        ))}
      </ul>
    </div>
  );
}

// The same, for a patient known only by id (the diary's visit panel).
export function PatientAlerts({ patientId }: { patientId: string }) {
  const one = useLoad(() => get<Patient>(`/patients/${patientId}`), [patientId]);
  if (one.error) return <ErrorBox message={`Medical alerts could not be loaded: ${one.error}`} onRetry={one.reload} />;
  return <MedicalAlerts flags={one.data?.medical_flags} />;
}
