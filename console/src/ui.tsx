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

// Loads something when a key changes; `reload` fetches it again.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    setError("");
    load().then(
      (d) => {
        if (mine !== seq.current) return;
        setData(d);
        setLoading(false);
      },
      (e: Error) => {
        if (mine !== seq.current) return;
        setError(e.message);
        setLoading(false);
      },
    );
  }, deps);
  useEffect(run, [run]);
  return { data, error, loading, reload: run, setData };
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
  return (
    <div class="picker">
      <Field label={props.label ?? "Patient"}>
        <input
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
        <ul class="picks">
          {items.map((p) => (
            <li key={p.id}>
              <button type="button" onClick={() => props.onPick(p)}>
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
