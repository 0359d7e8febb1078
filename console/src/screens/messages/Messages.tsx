import { useEffect, useRef, useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { clinicToday, clock, longDay, timeOf, words } from "../../format";
import type { Route } from "../../nav";
import {
  Empty,
  ErrorBox,
  Field,
  Loading,
  Notice,
  PatientPicker,
  StatusTag,
  bind,
  useAction,
  useEscape,
  useLoad,
} from "../../ui";
import type { Message, Patient, Template } from "../../types";

type Today = { items: Message[]; date: string };

const WAITING = new Set(["queued", "opened"]);
const SHOWN = [
  { value: "waiting", label: "To send" },
  { value: "marked_sent", label: "Sent" },
  { value: "skipped", label: "Skipped" },
  { value: "cancelled", label: "Withdrawn" },
  { value: "all", label: "All today" },
];
const PAGE = 40; // cards drawn at a time: a busy day has two hundred

function showing(m: Message, status: string) {
  if (status === "all") return true;
  if (status === "waiting") return WAITING.has(m.status);
  return m.status === status;
}

// The words a search looks through: who, their number and the text.
const searchable = (m: Message) => `${m.patient.name} ${m.patient.phone} ${m.rendered}`.toLowerCase();

type Group = { key: string; title: string; items: Message[] };

// Messages about one visit together (its confirmation, reminder, preparation),
// then the rest by patient; visits in the order of the day.
function byVisit(items: Message[]): Group[] {
  const groups = new Map<string, Group>();
  for (const m of items) {
    const key = m.visit ? `v:${m.visit.id}` : `p:${m.patient_id}`;
    let g = groups.get(key);
    if (!g) {
      const visit = m.visit
        ? ` · visit ${m.visit.starts_at.slice(0, 10) === clinicToday() ? "today" : longDay(m.visit.starts_at.slice(0, 10))} at ${clock(timeOf(m.visit.starts_at))}`
        : "";
      g = { key, title: `${m.patient.name}${visit}`, items: [] };
      groups.set(key, g);
    }
    g.items.push(m);
  }
  const start = (g: Group) => g.items[0].visit?.starts_at ?? "~";
  return [...groups.values()].sort((a, b) => start(a).localeCompare(start(b)) || a.title.localeCompare(b.title));
}

// Today's queue is built when the screen opens (each message is made once a
// day however often that happens), then worked through one by one.
export function Messages({ route }: { route: Route }) {
  const [status, setStatus] = useState(route.params.get("show") === "all" ? "all" : "waiting");
  const [kind, setKind] = useState("");
  const [q, setQ] = useState("");
  const [grouped, setGrouped] = useState(false);
  const [limit, setLimit] = useState(PAGE);
  const [built, setBuilt] = useState<Record<string, number> | null>(null);
  const [buildError, setBuildError] = useState("");
  const [composing, setComposing] = useState(false);
  const builtOnce = useRef(false);
  useEscape(composing, () => setComposing(false));

  const today = useLoad(async () => {
    if (!builtOnce.current) {
      try {
        const b = await post<{ created: Record<string, number> }>("/messages/build-today");
        builtOnce.current = true;
        setBuilt(b.created);
        setBuildError("");
      } catch (e) {
        setBuildError((e as Error).message);
      }
    }
    return get<Today>(`/messages/today${qs({ status: "all" })}`);
  }, []);
  useEffect(() => setLimit(PAGE), [status, kind, q, grouped]);

  const all = today.data?.items ?? [];
  const kinds = new Map<string, number>();
  for (const m of all) if (showing(m, status)) kinds.set(m.template_slug, (kinds.get(m.template_slug) ?? 0) + 1);
  const needle = q.trim().toLowerCase();
  const matching = all.filter(
    (m) => showing(m, status) && (!kind || m.template_slug === kind) && (!needle || searchable(m).includes(needle)),
  );
  const waitingCount = all.filter((m) => WAITING.has(m.status)).length;
  const made = built ? Object.values(built).reduce((n, k) => n + k, 0) : 0;
  const groups = grouped ? byVisit(matching) : [{ key: "all", title: "", items: matching }];
  let left = limit;
  const drawn = groups
    .map((g) => {
      const items = g.items.slice(0, Math.max(0, left));
      left -= items.length;
      return { ...g, items };
    })
    .filter((g) => g.items.length > 0);

  return (
    <div class="single">
      <div class="pane-head">
        <h1>Today's messages{today.data ? ` · ${longDay(today.data.date)}` : ""}</h1>
        <button type="button" class="primary" onClick={() => setComposing(!composing)} aria-expanded={composing}>
          {composing ? "Close" : "Write a message"}
        </button>
      </div>
      <p class="hint">
        Open each message in WhatsApp, press send there, then mark it sent here. Nothing is sent by
        itself.
      </p>
      {built && made > 0 && <Notice>{made} new message{made === 1 ? "" : "s"} added to today's list.</Notice>}
      <ErrorBox message={buildError} />
      {composing && (
        <Compose
          onQueued={() => {
            setComposing(false);
            today.reload();
          }}
        />
      )}
      <div class="filters" role="search" aria-label="Filter today's messages">
        <Field label="Show">
          <select {...bind(status, setStatus, "change")}>
            {SHOWN.map((s) => (
              <option key={s.value} value={s.value}>
                {s.label}
                {s.value === "waiting" && today.data ? ` (${waitingCount})` : ""}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Kind">
          <select {...bind(kind, setKind, "change")}>
            <option value="">Every kind</option>
            {[...kinds.entries()].map(([slug, n]) => (
              <option key={slug} value={slug}>
                {words(slug)} ({n})
              </option>
            ))}
            {kind && !kinds.has(kind) && <option value={kind}>{words(kind)} (0)</option>}
          </select>
        </Field>
        <Field label="Search">
          <input type="search" placeholder="Name, mobile or words" {...bind(q, setQ)} />
        </Field>
        <label class="check">
          <input type="checkbox" checked={grouped} onChange={(e) => setGrouped((e.target as HTMLInputElement).checked)} />{" "}
          Group by visit
        </label>
      </div>
      {today.loading && !today.data && <Loading what="today's messages" />}
      <ErrorBox message={today.error} onRetry={today.reload} />
      {today.data && (
        <p class="hint" role="status">
          {matching.length} of {all.length} message{all.length === 1 ? "" : "s"} today
          {matching.length > limit ? `, first ${limit} shown` : ""}.
        </p>
      )}
      {today.data && matching.length === 0 && (
        <Empty>{status === "waiting" && !kind && !needle ? "Nothing left to send today." : "No message matches."}</Empty>
      )}
      {drawn.map((g) => (
        <section key={g.key} class="message-group" aria-label={g.title || "Messages"}>
          {g.title && <h2>{g.title}</h2>}
          <div class="cards">
            {g.items.map((m) => (
              <MessageCard key={m.id} message={m} onDone={today.reload} />
            ))}
          </div>
        </section>
      ))}
      {matching.length > limit && (
        <div class="actions">
          <button type="button" onClick={() => setLimit(limit + PAGE)}>
            Show {Math.min(PAGE, matching.length - limit)} more
          </button>
        </div>
      )}
    </div>
  );
}

export function MessageCard({ message: m, onDone }: { message: Message; onDone: () => void }) {
  const { busy, error, run } = useAction();
  const [skipping, setSkipping] = useState(false);
  const [reason, setReason] = useState("");
  const [opened, setOpened] = useState(Boolean(m.opened_at));
  const waiting = WAITING.has(m.status);
  useEscape(skipping, () => setSkipping(false));

  const open = () => {
    // The link opens from the click itself (a popup opened after a request
    // would be blocked); the open is recorded alongside.
    setOpened(true);
    post(`/messages/${m.id}/open`).catch(() => {});
  };

  return (
    <article class="message-card" aria-label={`Message to ${m.patient.name}`}>
      <header>
        <div>
          <strong>{m.patient.name}</strong> <span class="muted">{m.patient.phone}</span>
        </div>
        <div>
          <span class="kind">{words(m.template_slug)}</span>{" "}
          <StatusTag status={opened && m.status === "queued" ? "opened" : m.status} />
        </div>
      </header>
      <p class="pre" lang={m.lang_used === "hi" ? "hi" : "en"}>
        {m.rendered}
      </p>
      <ErrorBox message={error} />
      {waiting && (
        <div class="actions wrap">
          {m.wa_link ? (
            <a class="button primary" href={m.wa_link} target="_blank" rel="noopener" onClick={open}>
              Open in WhatsApp
            </a>
          ) : (
            <span class="hint">No WhatsApp number on file.</span>
          )}
          <button
            type="button"
            class={opened ? "primary" : ""}
            disabled={busy}
            onClick={() => run(() => post(`/messages/${m.id}/sent`)).then((r) => r && onDone())}
          >
            Mark sent
          </button>
          <button type="button" disabled={busy} aria-expanded={skipping} onClick={() => setSkipping(!skipping)}>
            Skip…
          </button>
        </div>
      )}
      {waiting && skipping && (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (reason.trim()) run(() => post(`/messages/${m.id}/skip`, { reason: reason.trim() })).then((r) => r && onDone());
          }}
        >
          <Field label="Why skip it?">
            <input autoFocus required placeholder="e.g. spoke on the phone" {...bind(reason, setReason)} />
          </Field>
          <button type="submit" disabled={busy || !reason.trim()}>
            Skip this message
          </button>
        </form>
      )}
    </article>
  );
}

function Compose({ onQueued }: { onQueued: () => void }) {
  const [patient, setPatient] = useState<Patient | null>(null);
  const [slug, setSlug] = useState("");
  const [context, setContext] = useState<Record<string, string>>({});
  const [preview, setPreview] = useState<{ rendered: string; lang_used: string; refusal: string } | null>(null);
  const [previewError, setPreviewError] = useState("");
  const { busy, error, run } = useAction();
  // Only the templates the API says may go to this patient are offered.
  const templates = useLoad(
    () =>
      patient
        ? get<{ items: Template[] }>(`/message-templates${qs({ patient_id: patient.id })}`).then((r) =>
            r.items.filter((t) => t.active),
          )
        : Promise.resolve([] as Template[]),
    [patient?.id ?? ""],
  );
  const offered = (templates.data ?? []).filter((t) => t.may_send);
  const withheld = (templates.data ?? []).filter((t) => !t.may_send);
  const tpl = offered.find((t) => t.slug === slug);

  useEffect(() => setContext({}), [slug]);
  useEffect(() => {
    if (patient && slug && !offered.some((t) => t.slug === slug)) setSlug("");
  }, [templates.data]);

  // The text as it will go, placeholders filled, a moment after the last key.
  const filled = Object.fromEntries(Object.entries(context).filter(([, v]) => v.trim() !== ""));
  const previewKey = JSON.stringify([patient?.id, tpl?.slug, filled]);
  useEffect(() => {
    setPreview(null);
    setPreviewError("");
    if (!patient || !tpl) return;
    let live = true;
    const t = setTimeout(() => {
      post<{ rendered: string; lang_used: string; refusal: string }>("/messages/preview", {
        patient_id: patient.id,
        template_slug: tpl.slug,
        context: filled,
      }).then(
        (p) => live && setPreview(p),
        (e: Error) => live && setPreviewError(e.message),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [previewKey]);

  const submit = (e: Event) => {
    e.preventDefault();
    if (!patient || !tpl) return;
    run(() => post("/messages/adhoc", { patient_id: patient.id, template_slug: tpl.slug, context: filled })).then(
      (r) => r && onQueued(),
    );
  };

  return (
    <form class="form boxed" onSubmit={submit}>
      <h2>Write a message from a template</h2>
      {patient ? (
        <p class="picked">
          To <strong>{patient.name}</strong> <span class="muted">{patient.phone}</span>{" "}
          <button type="button" class="link" onClick={() => setPatient(null)}>
            Change
          </button>
        </p>
      ) : (
        <PatientPicker autoFocus onPick={setPatient} />
      )}
      {patient && templates.loading && !templates.data && <Loading what="templates" />}
      <ErrorBox message={templates.error} onRetry={templates.reload} />
      {patient && templates.data && offered.length === 0 && (
        <Notice>{withheld[0]?.refusal ?? "No template may go to this patient."}</Notice>
      )}
      {patient && offered.length > 0 && (
        <Field label="Template">
          <select {...bind(slug, setSlug, "change")}>
            <option value="">Choose…</option>
            {offered.map((t) => (
              <option value={t.slug} key={t.slug}>
                {words(t.slug)} ({t.category})
              </option>
            ))}
          </select>
        </Field>
      )}
      {patient && offered.length > 0 && withheld.length > 0 && (
        <p class="hint">
          {withheld.length} promotional template{withheld.length === 1 ? " is" : "s are"} not offered:{" "}
          {withheld[0].refusal}
        </p>
      )}
      {tpl && (
        <>
          {tpl.variables.filter((v) => v !== "name").length > 0 && (
            <div class="fields">
              {tpl.variables
                .filter((v) => v !== "name")
                .map((v) => (
                  <Field label={words(v)} key={v} hint="Leave empty to fill it in from the records">
                    <input
                      value={context[v] ?? ""}
                      onInput={(e) => setContext({ ...context, [v]: (e.target as HTMLInputElement).value })}
                    />
                  </Field>
                ))}
            </div>
          )}
          <h3>As it will be sent</h3>
          <ErrorBox message={previewError} />
          {preview ? (
            <p class="pre preview" lang={preview.lang_used === "hi" ? "hi" : "en"} aria-live="polite">
              {preview.rendered}
            </p>
          ) : (
            !previewError && <Loading what="the message" />
          )}
        </>
      )}
      <ErrorBox message={error || preview?.refusal || ""} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !patient || !tpl || Boolean(preview?.refusal)}>
          {busy ? "Adding…" : "Add to today's messages"}
        </button>
      </div>
    </form>
  );
}
