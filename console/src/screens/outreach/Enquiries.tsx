import { useState } from "preact/hooks";
import { get, post } from "../../api";
import { longDay, stampDay, words } from "../../format";
import { go } from "../../nav";
import { Empty, ErrorBox, Field, Loading, Notice, StatusTag, bind, useAction, useLoad } from "../../ui";

export type Enquiry = {
  id: string;
  name: string;
  phone: string;
  lang: string;
  treatment_slug: string;
  preferred_band: string;
  message: string;
  page: string;
  status: string;
  created_at: string;
  handled_at: string;
  handled_by: string;
  staff_note: string;
  patient_id: string;
  wa_link: string;
};

type Listing = { items: Enquiry[]; counts: Record<string, number> };

const TABS: { status: string; label: string }[] = [
  { status: "new", label: "New" },
  { status: "contacted", label: "Contacted" },
  { status: "closed", label: "Closed" },
  { status: "spam", label: "Spam" },
  { status: "", label: "All" },
];

// What the website's form sent, kept apart from the register: staff read each
// one and decide. Everything the sender typed is shown as plain text.
export function Enquiries() {
  const [status, setStatus] = useState("new");
  // An empty status lists every status, so it is sent even when empty.
  const list = useLoad(() => get<Listing>(`/enquiries?status=${encodeURIComponent(status)}&limit=200`), [status]);
  const counts = list.data?.counts;
  const total = counts ? Object.values(counts).reduce((a, b) => a + b, 0) : 0;
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Website enquiries</h1>
        <div class="tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.label}
              type="button"
              role="tab"
              aria-selected={status === t.status}
              onClick={() => setStatus(t.status)}
            >
              {t.label}
              {counts && ` (${t.status ? counts[t.status] ?? 0 : total})`}
            </button>
          ))}
        </div>
      </div>
      <p class="hint">
        Nobody is booked from the website: call or message the person, then add them as a patient
        if they want to come in.
      </p>
      {list.loading && !list.data && <Loading what="enquiries" />}
      <ErrorBox message={list.error} onRetry={list.reload} />
      {list.data && list.data.items.length === 0 && <Empty>No enquiries here.</Empty>}
      <div class="cards">
        {(list.data?.items ?? []).map((e) => (
          <EnquiryCard key={e.id} enquiry={e} onChanged={list.reload} />
        ))}
      </div>
    </div>
  );
}

function EnquiryCard({ enquiry: e, onChanged }: { enquiry: Enquiry; onChanged: () => void }) {
  const { busy, error, run } = useAction();
  const [note, setNote] = useState(e.staff_note);
  const [promoted, setPromoted] = useState<{ patient_id: string; created: boolean } | null>(null);

  const move = (status: string) =>
    run(() => post(`/enquiries/${e.id}/status`, { status, note })).then((r) => r && onChanged());
  const promote = () =>
    run(() => post<{ patient_id: string; created: boolean }>(`/enquiries/${e.id}/promote`)).then((r) => {
      if (r) setPromoted(r);
    });

  return (
    <article class="message-card enquiry-card" aria-label={`Enquiry from ${e.name}`}>
      <header>
        <div>
          <strong>{e.name}</strong> <span class="muted">{e.phone}</span>
          {e.lang === "hi" && <span class="kind"> · Hindi</span>}
        </div>
        <div>
          <span class="muted">{longDay(stampDay(e.created_at))}</span>{" "}
          <StatusTag status={e.status} />
        </div>
      </header>
      <dl class="facts">
        {e.treatment_slug && (
          <>
            <dt>About</dt>
            <dd>{words(e.treatment_slug)}</dd>
          </>
        )}
        {e.preferred_band && (
          <>
            <dt>Prefers</dt>
            <dd>{words(e.preferred_band)}</dd>
          </>
        )}
        {e.page && (
          <>
            <dt>Page</dt>
            <dd>{e.page}</dd>
          </>
        )}
      </dl>
      {e.message && <p class="pre enquiry-text">{e.message}</p>}
      {promoted && (
        <Notice>
          {promoted.created ? "Added as a new patient." : "Linked to the patient who has this number."}{" "}
          <button type="button" class="link" onClick={() => go("patients", { id: promoted.patient_id })}>
            Open the patient
          </button>{" "}
          <button type="button" class="link" onClick={onChanged}>
            Done
          </button>
        </Notice>
      )}
      {e.patient_id && !promoted && (
        <p class="hint">
          Added as a patient.{" "}
          <button type="button" class="link" onClick={() => go("patients", { id: e.patient_id })}>
            Open the patient
          </button>
        </p>
      )}
      <ErrorBox message={error} />
      <div class="inline-form">
        <Field label="Note">
          <input maxLength={300} placeholder="e.g. called back, booked for Friday" {...bind(note, setNote)} />
        </Field>
      </div>
      <div class="actions wrap">
        {e.wa_link && (
          <a class="button" href={e.wa_link} target="_blank" rel="noopener">
            Message on WhatsApp
          </a>
        )}
        {!e.patient_id && !promoted && e.status !== "spam" && (
          <button type="button" class="primary" disabled={busy} onClick={promote}>
            Add as patient
          </button>
        )}
        {["contacted", "closed", "spam", "new"]
          .filter((s) => s !== e.status)
          .map((s) => (
            <button key={s} type="button" disabled={busy} onClick={() => move(s)}>
              {s === "new" ? "Back to new" : `Mark ${s}`}
            </button>
          ))}
      </div>
    </article>
  );
}
