import { useState } from "preact/hooks";
import { get, post } from "../../api";
import { longDay, when } from "../../format";
import { ErrorBox, Field, Loading, Notice, useAction, useLoad, bind } from "../../ui";

type PortalStatus = {
  active: boolean;
  url?: string;
  expires_on?: string;
  view_count?: number;
  last_seen_at?: string | null;
  issued_on?: string | null;
};

type PayStatus = {
  active: boolean;
  configured: boolean;
  id?: string;
  status?: string;
  amount?: number;
  amount_display?: string;
  url?: string;
  expires_at?: string;
  view_count?: number;
  paid_at?: string | null;
  payment_id?: string;
};

// A link made for a patient goes out the way every message does: staff open
// WhatsApp with the text filled in and press send themselves.
function SendOnWhatsApp({ waLink, url }: { waLink: string; url: string }) {
  return (
    <Notice>
      {waLink ? (
        <a class="button primary" href={waLink} target="_blank" rel="noopener noreferrer">
          Send on WhatsApp
        </a>
      ) : (
        <span>No WhatsApp message: the patient has no 10-digit mobile or has not agreed to messages. </span>
      )}{" "}
      <span class="muted">{url}</span>
    </Notice>
  );
}

// The patient's own page: issue (which replaces any older link), revoke, and
// whether it has been opened.
export function PortalLink({ patientId }: { patientId: string }) {
  const status = useLoad(() => get<PortalStatus>(`/portal-links/${patientId}`), [patientId]);
  const [sent, setSent] = useState<{ url: string; wa_link: string } | null>(null);
  const act = useAction();
  if (status.loading && !status.data) return <Loading what="the patient's page link" />;
  const s = status.data;
  return (
    <section class="boxed" aria-label="Patient's page">
      <h3>Patient's own page</h3>
      <ErrorBox message={status.error} onRetry={status.reload} />
      {s && s.active ? (
        <p>
          Link live until {longDay(s.expires_on!)} · opened {s.view_count} time{s.view_count === 1 ? "" : "s"}
          {s.last_seen_at ? `, last ${when(s.last_seen_at)} (UTC)` : ""}
        </p>
      ) : (
        <p class="muted">No live link.</p>
      )}
      <div class="actions wrap">
        <button
          type="button"
          disabled={act.busy}
          onClick={() =>
            act.run(() => post<{ url: string; wa_link: string }>(`/portal-links/${patientId}`, {})).then((r) => {
              if (!r) return;
              setSent(r);
              status.reload();
            })
          }
        >
          {s && s.active ? "Send a new page link" : "Send page link"}
        </button>
        {s && s.active && (
          <button
            type="button"
            disabled={act.busy}
            onClick={() =>
              act.run(() => post(`/portal-links/${patientId}/revoke`, { reason: "Revoked at the desk" })).then((r) => {
                if (!r) return;
                setSent(null);
                status.reload();
              })
            }
          >
            Revoke link
          </button>
        )}
      </div>
      {sent && <SendOnWhatsApp waLink={sent.wa_link} url={sent.url} />}
      <ErrorBox message={act.error} />
    </section>
  );
}

// Paying a bill online: the link's amount is fixed when it is sent.
export function PayLink({ billId, balance, open }: { billId: string; balance: number; open: boolean }) {
  const status = useLoad(() => get<PayStatus>(`/bills/${billId}/pay-link`), [billId, balance]);
  const [amount, setAmount] = useState("");
  const [sent, setSent] = useState<{ url: string; wa_link: string } | null>(null);
  const act = useAction();
  if (status.loading && !status.data) return <Loading what="online payment" />;
  const s = status.data;
  if (!s) return <ErrorBox message={status.error} onRetry={status.reload} />;
  if (!s.configured && !s.id) return <p class="muted">Online payment is not set up for this clinic.</p>;
  const described =
    !s.id
      ? "No pay link sent yet."
      : s.status === "paid"
        ? `Paid online ${s.amount_display}${s.paid_at ? ` on ${when(s.paid_at)} (UTC)` : ""}.`
        : s.active
          ? `Pay link for ${s.amount_display} is live, opened ${s.view_count} time${s.view_count === 1 ? "" : "s"}.`
          : `Last pay link (${s.amount_display}) is ${s.status === "pending" ? "past its time" : s.status}.`;
  return (
    <section class="boxed" aria-label="Online payment">
      <h3>Online payment</h3>
      <p data-testid="pay-status">{described}</p>
      {open && s.configured && (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            act
              .run(() =>
                post<{ url: string; wa_link: string }>(`/bills/${billId}/pay-link`, amount ? { amount: Number(amount) } : {}),
              )
              .then((r) => {
                if (!r) return;
                setSent(r);
                setAmount("");
                status.reload();
              });
          }}
        >
          <Field label="Amount (₹)" hint="Empty: the whole balance">
            <input type="number" min={1} placeholder={String(balance)} {...bind(amount, setAmount)} />
          </Field>
          <button type="submit" disabled={act.busy}>
            {s.active ? "Send a new pay link" : "Send pay link"}
          </button>
          {s.active && (
            <button
              type="button"
              disabled={act.busy}
              onClick={() =>
                act.run(() => post(`/bills/${billId}/pay-link/revoke`, { reason: "Revoked at the desk" })).then((r) => {
                  if (!r) return;
                  setSent(null);
                  status.reload();
                })
              }
            >
              Revoke pay link
            </button>
          )}
        </form>
      )}
      {sent && <SendOnWhatsApp waLink={sent.wa_link} url={sent.url} />}
      <ErrorBox message={act.error} />
    </section>
  );
}
