import { useMemo, useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import type { Route } from "../../nav";
import { go } from "../../nav";
import { MessageCard } from "../messages/Messages";
import { Empty, ErrorBox, Field, Loading, Notice, StatusTag, bind, useAction, useLoad } from "../../ui";
import type { Message, User } from "../../types";

type Progress = { total: number; queued: number; opened: number; marked_sent: number; skipped: number };
type Blocked = { patient_id: string; name: string; reason: string };
type Broadcast = {
  id: string;
  title: string;
  body_en: string;
  body_hi: string;
  preview_en: string;
  preview_hi: string;
  status: string;
  selected: number;
  queued: number;
  blocked_count: number;
  blocked: Blocked[];
  created_at: string;
  created_on_display: string;
  queued_at: string | null;
  cancel_reason: string;
  progress?: Progress;
};
type Member = {
  id: string;
  name: string;
  phone: string;
  area: string;
  source: string;
  imported: boolean;
  last_seen_display: string;
  eligible: boolean;
  reason: string;
};
type Audience = { items: Member[]; eligible: number; total: number; truncated: boolean; max_recipients: number };
type Reject = { line: number; text: string; reason: string };
type Batch = {
  id: string;
  source_note: string;
  attested_on_display: string;
  submitted: number;
  created: number;
  matched_existing: number;
  rejected: number;
  rejects: Reject[];
  patients: number;
};

// The lines every recipient's message ends with; the server appends the same.
const OPT_OUT_EN = "Reply STOP and we will not send you offers again.";
const OPT_OUT_HI = "ऑफ़र नहीं चाहिए तो STOP लिखकर भेज दें, हम दोबारा नहीं भेजेंगे।";
const previewOf = (body: string, optOut: string) => `${body.trim().split("{name}").join("Meera")}\n\n${optOut}`;

const WAITING = new Set(["queued", "opened"]);

// Promotional messages: composed once, queued through the ordinary outbox
// for the patients who opted in, then sent one by one in WhatsApp by staff.
export function Broadcasts({ route, user }: { route: Route; user: User }) {
  const owner = user.role === "owner";
  const view = route.params.get("view") ?? "";
  const id = route.params.get("id") ?? "";
  const list = useLoad(() => get<{ items: Broadcast[] }>("/broadcasts").then((r) => r.items), [id, view]);
  return (
    <div class="split">
      <section class="pane list-pane" aria-label="Broadcasts">
        <div class="pane-head">
          <h1>Broadcasts</h1>
        </div>
        {owner && (
          <div class="actions wrap">
            <button type="button" class="primary" onClick={() => go("broadcasts", { view: "new" })}>
              New broadcast
            </button>
            <button type="button" onClick={() => go("broadcasts", { view: "import" })}>
              Import contacts
            </button>
          </div>
        )}
        {list.loading && !list.data && <Loading what="broadcasts" />}
        <ErrorBox message={list.error} onRetry={list.reload} />
        {list.data && list.data.length === 0 && <Empty>No broadcasts yet.</Empty>}
        <ul class="picks broadcast-list">
          {(list.data ?? []).map((b) => (
            <li key={b.id}>
              <button
                type="button"
                class={b.id === id ? "current" : ""}
                aria-current={b.id === id ? "true" : undefined}
                onClick={() => go("broadcasts", { id: b.id })}
              >
                <strong>{b.title}</strong> <StatusTag status={b.status} />
                <span class="muted">
                  {" "}
                  {b.created_on_display} · {b.progress?.marked_sent ?? 0} of {b.progress?.total ?? 0} sent
                </span>
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section class="pane">
        {view === "new" && owner && <Composer onSaved={(b) => go("broadcasts", { id: b.id })} />}
        {view === "import" && owner && <ImportContacts />}
        {!view && id && <BroadcastDetail key={id} id={id} owner={owner} onChanged={list.reload} />}
        {!view && !id && <Empty>Pick a broadcast{owner ? ", or start a new one" : ""}.</Empty>}
      </section>
    </div>
  );
}

function Composer({ onSaved }: { onSaved: (b: Broadcast) => void }) {
  const [title, setTitle] = useState("");
  const [bodyEn, setBodyEn] = useState("");
  const [bodyHi, setBodyHi] = useState("");
  const [q, setQ] = useState("");
  const [source, setSource] = useState("");
  const [onlyEligible, setOnlyEligible] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const { busy, error, run } = useAction();
  const audience = useLoad(
    () => get<Audience>(`/broadcasts/audience${qs({ q, source, include_ineligible: !onlyEligible })}`),
    [q, source, onlyEligible],
  );
  const chosen = useMemo(() => new Set(picked), [picked]);
  const toggle = (m: Member) =>
    setPicked(chosen.has(m.id) ? picked.filter((x) => x !== m.id) : [...picked, m.id]);
  const shownEligible = (audience.data?.items ?? []).filter((m) => m.eligible);

  const save = (e: Event) => {
    e.preventDefault();
    run(() =>
      post<Broadcast>("/broadcasts", { title, body_en: bodyEn, body_hi: bodyHi, patient_ids: picked }),
    ).then((b) => b && onSaved(b));
  };

  return (
    <form class="form" onSubmit={save} aria-label="New broadcast">
      <h2>New broadcast</h2>
      <Field label="Title (for the clinic, not sent)">
        <input maxLength={120} {...bind(title, setTitle)} />
      </Field>
      <div class="two-col">
        <div>
          <Field label="Message in English" hint="{name} becomes the patient's first name.">
            <textarea rows={5} maxLength={1200} {...bind(bodyEn, setBodyEn)} />
          </Field>
          <Field label="Message in Hindi (optional)" hint="Sent to patients who read Hindi; empty means English for all.">
            <textarea rows={5} maxLength={1200} lang="hi" {...bind(bodyHi, setBodyHi)} />
          </Field>
        </div>
        <div class="preview" aria-label="Preview">
          <h3>As Meera will read it</h3>
          <p class="pre bubble" data-testid="preview-en">
            {previewOf(bodyEn, OPT_OUT_EN)}
          </p>
          {bodyHi.trim() && (
            <p class="pre bubble" lang="hi" data-testid="preview-hi">
              {previewOf(bodyHi, OPT_OUT_HI)}
            </p>
          )}
          <p class="hint">The opt-out line is always added; it cannot be removed.</p>
        </div>
      </div>
      <h3>
        Recipients <span class="muted">· {picked.length} selected</span>
      </h3>
      <div class="inline-form">
        <Field label="Search by name or number">
          <input type="search" {...bind(q, setQ)} />
        </Field>
        <Field label="Came from">
          <select {...bind(source, setSource, "change")}>
            <option value="">Anywhere</option>
            <option value="imported">Imported contacts</option>
            <option value="website">Website</option>
            <option value="walk_in">Walk-in</option>
          </select>
        </Field>
        <label class="check">
          <input type="checkbox" checked={onlyEligible} onChange={() => setOnlyEligible(!onlyEligible)} />
          Only those who may get offers
        </label>
        <button
          type="button"
          onClick={() => setPicked([...picked, ...shownEligible.map((m) => m.id).filter((x) => !chosen.has(x))])}
        >
          Pick all {shownEligible.length} shown who may
        </button>
        <button type="button" class="link" onClick={() => setPicked([])}>
          Clear
        </button>
      </div>
      {audience.loading && !audience.data && <Loading what="patients" />}
      <ErrorBox message={audience.error} onRetry={audience.reload} />
      {audience.data && (
        <p class="hint">
          {audience.data.eligible} of {audience.data.total} shown may receive offers
          {audience.data.truncated ? " (the list was cut short; search to narrow it)" : ""}.
        </p>
      )}
      <ul class="audience">
        {(audience.data?.items ?? []).map((m) => (
          <li key={m.id} class={m.eligible ? "" : "ineligible"}>
            <label>
              <input type="checkbox" disabled={!m.eligible} checked={chosen.has(m.id)} onChange={() => toggle(m)} />
              <strong>{m.name}</strong> <span class="muted">{m.phone}</span>
              {m.imported && <span class="kind"> · imported</span>}
              {m.last_seen_display && <span class="muted"> · last seen {m.last_seen_display}</span>}
              {!m.eligible && <span class="reason"> — {m.reason}</span>}
            </label>
          </li>
        ))}
      </ul>
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          Save draft
        </button>
      </div>
    </form>
  );
}

function BroadcastDetail({ id, owner, onChanged }: { id: string; owner: boolean; onChanged: () => void }) {
  const data = useLoad(
    () =>
      get<{ items: Message[]; progress: Progress; broadcast: Broadcast }>(
        `/broadcasts/${id}/messages${qs({ status: "all" })}`,
      ),
    [id],
  );
  const { busy, error, run } = useAction();
  const [cancelling, setCancelling] = useState(false);
  const [reason, setReason] = useState("");
  const [showAll, setShowAll] = useState(false);
  if (data.loading && !data.data) return <Loading what="the broadcast" />;
  if (!data.data) return <ErrorBox message={data.error} onRetry={data.reload} />;
  const { broadcast: b, progress: p, items } = data.data;
  const refresh = () => {
    data.reload();
    onChanged();
  };
  const act = (path: string, body: unknown = {}) =>
    run(() => post<Broadcast>(`/broadcasts/${id}/${path}`, body)).then((r) => {
      if (r) {
        setCancelling(false);
        refresh();
      }
    });
  const waiting = items.filter((m) => WAITING.has(m.status));
  const done = p.marked_sent + p.skipped;
  const next = waiting[0];
  const open = b.status === "draft" || b.status === "sending";

  return (
    <div class="broadcast">
      <div class="pane-head">
        <h2>
          {b.title} <StatusTag status={b.status} />
        </h2>
        <span class="muted">Saved {b.created_on_display}</span>
      </div>
      <div class="two-col">
        <p class="pre bubble">{b.preview_en}</p>
        {b.preview_hi && (
          <p class="pre bubble" lang="hi">
            {b.preview_hi}
          </p>
        )}
      </div>
      <p>
        {b.selected} selected · {b.queued} queued
        {b.cancel_reason && <span> · cancelled: {b.cancel_reason}</span>}
      </p>
      {b.blocked_count > 0 && (
        <details class="blocked">
          <summary>{b.blocked_count} not messaged, and why</summary>
          <ul>
            {b.blocked.map((x) => (
              <li key={x.patient_id}>
                {x.name || x.patient_id} — {x.reason}
              </li>
            ))}
          </ul>
        </details>
      )}
      {p.total > 0 && (
        <div class="progress-block" aria-label="Progress">
          <progress max={p.total} value={done} />
          <span>
            {p.marked_sent} sent · {p.skipped} skipped · {p.queued + p.opened} waiting, of {p.total}
          </span>
        </div>
      )}
      <ErrorBox message={error} />
      <div class="actions wrap">
        {owner && open && (
          <button type="button" class="primary" disabled={busy} onClick={() => act("queue")}>
            {b.status === "draft" ? "Queue messages" : "Queue again (adds who became eligible)"}
          </button>
        )}
        {b.status === "sending" && (
          <button type="button" disabled={busy} onClick={() => act("close")}>
            Close broadcast
          </button>
        )}
        {owner && b.status !== "cancelled" && (
          <button type="button" disabled={busy} onClick={() => setCancelling(!cancelling)}>
            Cancel broadcast…
          </button>
        )}
      </div>
      {cancelling && (
        <div class="inline-form">
          <Field label="Why cancel it?">
            <input maxLength={200} {...bind(reason, setReason)} />
          </Field>
          <button type="button" disabled={busy} onClick={() => act("cancel", { reason })}>
            Cancel and skip what waits
          </button>
        </div>
      )}
      {next && (
        <>
          <h3>
            Next to send · {done + 1} of {p.total}
          </h3>
          <p class="hint">Open it in WhatsApp, press send there, then mark it sent here.</p>
          <div class="cards">
            <MessageCard key={next.id} message={next} onDone={refresh} />
          </div>
        </>
      )}
      {b.status === "sending" && waiting.length === 0 && (
        <Notice>Every message is sent or skipped. Close the broadcast to finish it.</Notice>
      )}
      {items.length > 0 && (
        <button type="button" class="link" onClick={() => setShowAll(!showAll)}>
          {showAll ? "Hide" : "Show"} all {items.length} messages
        </button>
      )}
      {showAll && (
        <table class="grid-table">
          <thead>
            <tr>
              <th>Patient</th>
              <th>Language</th>
              <th>Status</th>
            </tr>
          </thead>
          <tbody>
            {items.map((m) => (
              <tr key={m.id}>
                <td>{m.patient.name}</td>
                <td>{m.lang_used === "hi" ? "Hindi" : "English"}</td>
                <td>
                  <StatusTag status={m.status} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function ImportContacts() {
  const attestation = useLoad(() => get<{ text: string; max_rows: number }>("/contacts/attestation"), []);
  const past = useLoad(() => get<{ items: Batch[] }>("/contacts/imports").then((r) => r.items), []);
  const [text, setText] = useState("");
  const [sourceNote, setSourceNote] = useState("");
  const [lang, setLang] = useState("en");
  const [attested, setAttested] = useState(false);
  const [result, setResult] = useState<Batch | null>(null);
  const { busy, error, run } = useAction();

  const submit = (e: Event) => {
    e.preventDefault();
    run(() =>
      post<Batch>("/contacts/import", { text, attested, source_note: sourceNote, lang_pref: lang }),
    ).then((b) => {
      if (b) {
        setResult(b);
        past.reload();
      }
    });
  };

  return (
    <div>
      <form class="form" onSubmit={submit} aria-label="Import contacts">
        <h2>Import contacts</h2>
        <p class="hint">
          One contact a line: a 10-digit mobile number with the name before or after it, separated by a
          comma, a tab, a semicolon or two spaces. Up to {attestation.data?.max_rows ?? 1000} at once.
        </p>
        <Field label="Contacts" wide>
          <textarea rows={8} {...bind(text, setText)} placeholder={"Meera Joshi, 98765 43210\n98111 22233; Ravi Kumar"} />
        </Field>
        <div class="inline-form">
          <Field label="Where the list came from">
            <input maxLength={200} {...bind(sourceNote, setSourceNote)} placeholder="e.g. old appointment register" />
          </Field>
          <Field label="Their language">
            <select {...bind(lang, setLang, "change")}>
              <option value="en">English</option>
              <option value="hi">Hindi</option>
            </select>
          </Field>
        </div>
        <ErrorBox message={attestation.error} onRetry={attestation.reload} />
        <label class="check attest">
          <input type="checkbox" checked={attested} onChange={() => setAttested(!attested)} />
          <span>{attestation.data?.text ?? "…"}</span>
        </label>
        <ErrorBox message={error} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>
            Import
          </button>
        </div>
      </form>
      {result && <ImportResult batch={result} />}
      <h3>Earlier imports</h3>
      <ErrorBox message={past.error} onRetry={past.reload} />
      {past.data && past.data.length === 0 && <Empty>None yet.</Empty>}
      <ul class="plain">
        {(past.data ?? []).map((b) => (
          <li key={b.id}>
            {b.attested_on_display} · {b.source_note || "no note"} · {b.created} new, {b.matched_existing} matched,{" "}
            {b.rejected} refused
          </li>
        ))}
      </ul>
    </div>
  );
}

function ImportResult({ batch: b }: { batch: Batch }) {
  return (
    <section class="boxed" aria-label="Import result">
      <Notice>
        {b.created} new patient{b.created === 1 ? "" : "s"}, {b.matched_existing} already on the register (now opted
        in), {b.rejected} line{b.rejected === 1 ? "" : "s"} refused.
      </Notice>
      {b.rejects.length > 0 && (
        <table class="grid-table rejects">
          <thead>
            <tr>
              <th>Line</th>
              <th>What it said</th>
              <th>Why it was refused</th>
            </tr>
          </thead>
          <tbody>
            {b.rejects.map((r) => (
              <tr key={`${r.line}-${r.text}`}>
                <td>{r.line}</td>
                <td>{r.text}</td>
                <td>{r.reason}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {b.rejected > b.rejects.length && (
        <p class="hint">Only the first {b.rejects.length} refusals are listed.</p>
      )}
    </section>
  );
}
