import { useEffect, useRef, useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { longDay, words } from "../../format";
import type { Route } from "../../nav";
import { Empty, ErrorBox, Field, Loading, Notice, PatientPicker, StatusTag, useAction, useLoad, bind } from "../../ui";
import type { Message, Patient, Template } from "../../types";

type Today = { items: Message[]; date: string };

const WAITING = new Set(["queued", "opened"]);

// Today's queue is built when the screen opens (each message is made once a
// day however often that happens), then worked through one by one.
export function Messages({ route }: { route: Route }) {
  const [filter, setFilter] = useState(route.params.get("show") === "all" ? "all" : "queued");
  const [built, setBuilt] = useState<Record<string, number> | null>(null);
  const [buildError, setBuildError] = useState("");
  const [composing, setComposing] = useState(false);
  const builtOnce = useRef(false);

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
    // An opened message still waits for its "sent", so the list to work
    // through is every message not yet marked sent or skipped.
    const all = await get<Today>(`/messages/today${qs({ status: "all" })}`);
    return filter === "all" ? all : { ...all, items: all.items.filter((m) => WAITING.has(m.status)) };
  }, [filter]);

  const made = built ? Object.values(built).reduce((n, k) => n + k, 0) : 0;
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Today's messages{today.data ? ` · ${longDay(today.data.date)}` : ""}</h1>
        <div class="actions">
          <div class="tabs" role="tablist">
            <button type="button" role="tab" aria-selected={filter === "queued"} onClick={() => setFilter("queued")}>
              To send
            </button>
            <button type="button" role="tab" aria-selected={filter === "all"} onClick={() => setFilter("all")}>
              All today
            </button>
          </div>
          <button type="button" class="primary" onClick={() => setComposing(!composing)}>
            {composing ? "Close" : "Write a message"}
          </button>
        </div>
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
      {today.loading && !today.data && <Loading what="today's messages" />}
      <ErrorBox message={today.error} onRetry={today.reload} />
      {today.data && today.data.items.length === 0 && (
        <Empty>{filter === "queued" ? "Nothing left to send today." : "No messages today."}</Empty>
      )}
      <div class="cards">
        {(today.data?.items ?? []).map((m) => (
          <MessageCard key={m.id} message={m} onDone={today.reload} />
        ))}
      </div>
    </div>
  );
}

export function MessageCard({ message: m, onDone }: { message: Message; onDone: () => void }) {
  const { busy, error, run } = useAction();
  const [skipping, setSkipping] = useState(false);
  const [reason, setReason] = useState("");
  const [opened, setOpened] = useState(Boolean(m.opened_at));
  const waiting = WAITING.has(m.status);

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
          <button type="button" disabled={busy} onClick={() => setSkipping(!skipping)}>
            Skip…
          </button>
        </div>
      )}
      {waiting && skipping && (
        <div class="inline-form">
          <Field label="Why skip it?">
            <input
              autoFocus
              value={reason}
              placeholder="e.g. spoke on the phone"
              onInput={(e) => setReason((e.target as HTMLInputElement).value)}
            />
          </Field>
          <button
            type="button"
            disabled={busy}
            onClick={() => run(() => post(`/messages/${m.id}/skip`, { reason })).then((r) => r && onDone())}
          >
            Skip this message
          </button>
        </div>
      )}
    </article>
  );
}

function Compose({ onQueued }: { onQueued: () => void }) {
  const templates = useLoad(() => get<{ items: Template[] }>("/message-templates").then((r) => r.items.filter((t) => t.active)), []);
  const [patient, setPatient] = useState<Patient | null>(null);
  const [slug, setSlug] = useState("");
  const [context, setContext] = useState<Record<string, string>>({});
  const { busy, error, run } = useAction();
  const tpl = templates.data?.find((t) => t.slug === slug);

  useEffect(() => setContext({}), [slug]);

  const submit = (e: Event) => {
    e.preventDefault();
    if (!patient || !slug) return;
    const filled = Object.fromEntries(Object.entries(context).filter(([, v]) => v.trim() !== ""));
    run(() => post("/messages/adhoc", { patient_id: patient.id, template_slug: slug, context: filled })).then(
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
      {templates.loading && <Loading what="templates" />}
      <ErrorBox message={templates.error} onRetry={templates.reload} />
      <Field label="Template">
        <select {...bind(slug, setSlug, "change")}>
          <option value="">Choose…</option>
          {(templates.data ?? []).map((t) => (
            <option value={t.slug} key={t.slug}>
              {words(t.slug)} ({t.category})
            </option>
          ))}
        </select>
      </Field>
      {tpl && (
        <>
          <p class="pre preview" lang={patient?.lang_pref === "hi" ? "hi" : "en"}>
            {patient?.lang_pref === "hi" && tpl.body_hi ? tpl.body_hi : tpl.body_en}
          </p>
          {tpl.variables.length > 0 && (
            <div class="fields">
              {tpl.variables.map((v) => (
                <Field label={words(v)} key={v} hint="Leave empty to fill it in from the records">
                  <input
                    value={context[v] ?? ""}
                    onInput={(e) => setContext({ ...context, [v]: (e.target as HTMLInputElement).value })}
                  />
                </Field>
              ))}
            </div>
          )}
        </>
      )}
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !patient || !slug}>
          {busy ? "Adding…" : "Add to today's messages"}
        </button>
      </div>
    </form>
  );
}
