// Consents for one patient: ask for a form (frozen in the patient's language
// by the server), hand the single-use link over WhatsApp, see it signed,
// withdraw it, print the signed copy.
import { useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { PrintPanel } from "../../sheets/PrintPanel";
import { consentHtml, istStamp, letterhead, type ConsentRecord } from "../../sheets/sheets";
import { Empty, ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { Patient } from "../../types";

type Form = { slug: string; version: number; title_en: string; title_hi: string };
type Row = {
  id: string;
  form_slug: string;
  form_version: number;
  agreed: boolean;
  agreed_at: string | null;
  typed_name: string;
  revoked_at: string | null;
  lang: string;
  created_at: string;
};

export function Consents(props: { patient: Patient; visitId: string }) {
  const p = props.patient;
  const forms = useLoad(() => get<{ items: Form[] }>("/consent-forms"), []);
  const rows = useLoad(() => get<{ items: Row[] }>(`/consents${qs({ patient_id: p.id })}`), [p.id]);
  const [slug, setSlug] = useState("");
  const [asked, setAsked] = useState<{ id: string; sign_url: string; lang: string } | null>(null);
  const [link, setLink] = useState<{ wa_link: string } | null>(null);
  const { busy, error, run } = useAction();
  const hindi = p.lang_pref === "hi";
  // The latest version of each form, in the patient's language where it has one.
  const latest = Object.values(
    (forms.data?.items ?? []).reduce<Record<string, Form>>((acc, f) => {
      if (!acc[f.slug] || acc[f.slug].version < f.version) acc[f.slug] = f;
      return acc;
    }, {}),
  );
  const title = (f: Form) => (hindi && f.title_hi ? f.title_hi : f.title_en);
  const titleOf = (s: string) => {
    const f = latest.find((x) => x.slug === s);
    return f ? title(f) : s;
  };
  return (
    <div class="consents">
      <section class="form" aria-label="Ask for a consent">
        <h3>Ask for a consent</h3>
        <p class="hint">
          The patient reads and signs on their own phone. {hindi ? "They read Hindi: the Hindi wording is sent where the form has one." : ""}
        </p>
        <div class="inline-form">
          <Field label="Form">
            <select {...bind(slug, setSlug, "change")}>
              <option value="">Choose…</option>
              {latest.map((f) => (
                <option key={f.slug} value={f.slug} lang={hindi && f.title_hi ? "hi" : undefined}>
                  {title(f)}
                </option>
              ))}
            </select>
          </Field>
          <button
            type="button"
            class="primary"
            disabled={busy || !slug}
            onClick={() =>
              run(async () => {
                const r = await post<{ id: string; sign_url: string; lang: string }>("/consents/request", {
                  patient_id: p.id,
                  form_slug: slug,
                  appointment_id: props.visitId,
                });
                setAsked(r);
                setLink(null);
                rows.reload();
                return r;
              })
            }
          >
            Ask for consent
          </button>
        </div>
        {asked && (
          <div class="message-card">
            <p>
              Consent {asked.id} is waiting for the patient ({asked.lang === "hi" ? "in Hindi" : "in English"}).
            </p>
            <p class="hint">
              Signing link: <a href={asked.sign_url} target="_blank" rel="noopener">{asked.sign_url}</a>
            </p>
            {link ? (
              <a class="button" href={link.wa_link} target="_blank" rel="noopener">
                Open in WhatsApp
              </a>
            ) : (
              <button
                type="button"
                disabled={busy}
                onClick={() => run(async () => setLink(await post<{ wa_link: string }>(`/consents/${asked.id}/message`)))}
              >
                Send the link by WhatsApp
              </button>
            )}
          </div>
        )}
        <ErrorBox message={error || forms.error} />
      </section>
      <h3>Consents of this patient</h3>
      <div class="actions">
        <button type="button" class="link" onClick={rows.reload}>
          Check for signatures
        </button>
      </div>
      {rows.loading && !rows.data && <Loading what="consents" />}
      <ErrorBox message={rows.error} onRetry={rows.reload} />
      {rows.data && rows.data.items.length === 0 && <Empty>No consent asked for yet.</Empty>}
      {(rows.data?.items ?? []).map((r) => (
        <ConsentRow key={r.id} row={r} title={titleOf(r.form_slug)} patientName={p.name} onChanged={rows.reload} />
      ))}
    </div>
  );
}

function ConsentRow(props: { row: Row; title: string; patientName: string; onChanged: () => void }) {
  const r = props.row;
  const [open, setOpen] = useState<"" | "print" | "withdraw">("");
  const [reason, setReason] = useState("");
  const { busy, error, run } = useAction();
  const state = r.revoked_at ? "withdrawn" : r.agreed ? "signed" : "awaiting";
  return (
    <article class={`consent-row consent-${state}`} aria-label={`Consent ${r.id}`}>
      <div class="pane-head">
        <div>
          <strong lang={r.lang === "hi" ? "hi" : undefined}>{props.title}</strong>{" "}
          <span class={`tag tag-consent-${state}`}>{state === "awaiting" ? "awaiting signature" : state}</span>
          <div class="muted">
            {r.id} · asked {istStamp(r.created_at)}
            {r.agreed && ` · signed ${istStamp(r.agreed_at)} as “${r.typed_name}”`}
            {r.revoked_at && ` · withdrawn ${istStamp(r.revoked_at)}`}
          </div>
        </div>
        <div class="actions">
          <button type="button" onClick={() => setOpen(open === "print" ? "" : "print")}>
            {r.agreed ? "Print signed copy…" : "Print wording…"}
          </button>
          {!r.revoked_at && (
            <button type="button" onClick={() => setOpen(open === "withdraw" ? "" : "withdraw")}>
              Withdraw…
            </button>
          )}
        </div>
      </div>
      {open === "print" && (
        <PrintPanel
          what="consent"
          build={async (paper) => {
            const [head, full] = await Promise.all([letterhead(), get<ConsentRecord>(`/consents/${r.id}`)]);
            return consentHtml(full, props.patientName, head, paper);
          }}
        />
      )}
      {open === "withdraw" && (
        <div class="inline-form">
          <Field label="Why is it withdrawn?">
            <input autoFocus maxLength={200} {...bind(reason, setReason)} />
          </Field>
          <button
            type="button"
            class="danger"
            disabled={busy}
            onClick={() =>
              run(() => post(`/consents/${r.id}/revoke`, { reason })).then((x) => {
                if (!x) return;
                setOpen("");
                props.onChanged();
              })
            }
          >
            Withdraw consent
          </button>
          <ErrorBox message={error} />
        </div>
      )}
      {r.revoked_at && !r.agreed && <Notice>The link no longer works.</Notice>}
    </article>
  );
}
