// The desktop edition's own screens: backups and restore, network sharing
// with the paired PCs, the reading feed with the version and release notes,
// the page another PC sees until the owner approves it, and the update and
// notice banners of the shell.
import { useEffect, useState } from "preact/hooks";
import { api, get, post } from "../../api";
import { Empty, ErrorBox, Field, Loading, Notice, useAction, useLoad } from "../../ui";

export type BackupStatus = { last_at: number; error: string; checked_at: number; stats: Record<string, number> };
export type UpdateStatus = {
  current: string;
  latest: string;
  update_available: boolean;
  mandatory: boolean;
  url: string;
  size_mb: number | string;
  notes_since: { version: string; notes: string[] }[];
  checked_at: number;
  error: string;
};
type NoticeItem = {
  id: number;
  title: string;
  kind?: string;
  source?: string;
  url?: string;
  published_at?: string;
  new: boolean;
};
export type ReadingSummary = { unseen: number; latest: { id: number; title: string; source?: string; url?: string } | null };
export type LanState = { remote: boolean; paired: boolean; device: string; pending_code: string };

const when = (ms: number) =>
  ms
    ? new Date(ms).toLocaleString("en-IN", { dateStyle: "medium", timeStyle: "short", timeZone: "Asia/Kolkata" })
    : "never";

const COUNT_NAMES: [string, string][] = [
  ["patients", "patients"],
  ["appointments", "appointments"],
  ["bills", "bills"],
  ["prescriptions", "prescriptions"],
];

function counts(stats: Record<string, number> | undefined) {
  if (!stats) return "";
  return COUNT_NAMES.filter(([k]) => typeof stats[k] === "number")
    .map(([k, label]) => `${stats[k]} ${label}`)
    .join(" · ");
}

type CloudBackup = { id: string; created_at?: string; size?: number; stats?: Record<string, number> };

// ---- backups -------------------------------------------------------------

export function Backups({ remote }: { remote: boolean }) {
  const status = useLoad(() => get<{ backup: BackupStatus; activated: boolean }>("/desktop/state"), []);
  const list = useLoad(
    () =>
      get<CloudBackup[] | { backups?: CloudBackup[]; items?: CloudBackup[] }>("/desktop/backups").then((r) =>
        Array.isArray(r) ? r : r.backups ?? r.items ?? [],
      ),
    [],
  );
  const now = useAction();
  const [choice, setChoice] = useState<CloudBackup | null>(null);
  const [restored, setRestored] = useState<{ kept: string; setup_complete: boolean } | null>(null);
  const b = status.data?.backup;
  return (
    <div class="single desktop-screen">
      <div class="pane-head">
        <h1>Backups</h1>
        <button
          type="button"
          class="primary"
          disabled={now.busy || !status.data?.activated}
          onClick={() =>
            now.run(async () => {
              const s = await post<BackupStatus>("/desktop/backup/now");
              if (status.data) status.setData({ ...status.data, backup: s });
              list.reload();
            })
          }
        >
          {now.busy ? "Backing up…" : "Back up now"}
        </button>
      </div>
      <p class="hint">
        The clinic's records are copied to your Vellumcrest account every 20 minutes while they change, and when
        the program closes. Only row counts travel with a copy, never names.
      </p>
      {status.loading && !status.data && <Loading what="the backup status" />}
      <ErrorBox message={status.error || now.error} onRetry={status.error ? status.reload : undefined} />
      {status.data && !status.data.activated && (
        <Notice>This PC is not connected to a Vellumcrest account, so nothing is backed up.</Notice>
      )}
      {b && (
        <dl class="facts" aria-label="Last backup">
          <dt>Last backup</dt>
          <dd data-testid="last-backup">{when(b.last_at)}</dd>
          <dt>Last checked</dt>
          <dd>{when(b.checked_at)}</dd>
          <dt>In it</dt>
          <dd>{counts(b.stats) || "—"}</dd>
          {b.error && (
            <>
              <dt>Last attempt</dt>
              <dd class="bad">{b.error}</dd>
            </>
          )}
        </dl>
      )}
      {restored && (
        <Notice>
          Restored. The database it replaced is kept on this PC as <code>{restored.kept}</code>.{" "}
          {restored.setup_complete ? "Sign in again to carry on." : "That database was never set up: reload to set up."}
        </Notice>
      )}
      <h2>Backups on your account</h2>
      {list.loading && !list.data && <Loading what="the backups" />}
      <ErrorBox message={list.error} onRetry={list.reload} />
      {list.data && list.data.length === 0 && <Empty>No backups yet.</Empty>}
      {list.data && list.data.length > 0 && (
        <table class="grid-table backups">
          <thead>
            <tr>
              <th>Taken</th>
              <th>Size</th>
              <th>In it</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.data.map((x) => (
              <tr key={x.id}>
                <td>{x.created_at ? x.created_at.replace("T", " ").replace("Z", " UTC") : x.id}</td>
                <td>{typeof x.size === "number" ? `${Math.max(1, Math.round(x.size / 1024))} KB` : ""}</td>
                <td>{counts(x.stats)}</td>
                <td>
                  {!remote && (
                    <button type="button" class="link" onClick={() => setChoice(x)}>
                      Restore…
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {choice && (
        <RestoreConfirm
          backup={choice}
          onCancel={() => setChoice(null)}
          onDone={(r) => {
            setChoice(null);
            setRestored(r);
            status.reload();
          }}
        />
      )}
    </div>
  );
}

function RestoreConfirm(props: {
  backup: CloudBackup;
  onCancel: () => void;
  onDone: (r: { kept: string; setup_complete: boolean }) => void;
}) {
  const { busy, error, run } = useAction();
  const [sure, setSure] = useState(false);
  return (
    <div class="form warning-box" role="dialog" aria-label="Restore a backup">
      <h2>Restore this backup?</h2>
      <p>
        <strong>Everything entered on this PC since that backup will be replaced</strong> by the backup of{" "}
        {props.backup.created_at?.replace("T", " ") ?? props.backup.id}. The current database is kept on this PC as a
        copy named <code>clinic.db.before-restore-</code> with today's date and time, so nothing is deleted.
      </p>
      <label class="check">
        <input type="checkbox" checked={sure} onChange={(e) => setSure((e.target as HTMLInputElement).checked)} />
        I understand that today's entries on this PC will be replaced.
      </label>
      <ErrorBox message={error} />
      <div class="actions">
        <button
          type="button"
          class="danger"
          disabled={!sure || busy}
          onClick={() =>
            run(async () => {
              const r = await post<{ ok: boolean; setup_complete: boolean; kept: string }>("/desktop/restore", {
                backup_id: props.backup.id,
              });
              props.onDone(r);
            })
          }
        >
          {busy ? "Restoring…" : "Restore"}
        </button>
        <button type="button" class="link" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// ---- network -------------------------------------------------------------

type Device = {
  id: string;
  name: string;
  ip: string;
  status: "pending" | "approved";
  created: number;
  approved_at: number | null;
  last_seen: number | null;
};
type NetworkStatus = {
  enabled: boolean;
  listening: boolean;
  error: string;
  restart_needed: boolean;
  port: number;
  addresses: string[];
  by_name: string;
  fingerprint: string;
  devices: Device[];
};

export function Network() {
  const net = useLoad(() => get<NetworkStatus>("/desktop/network"), []);
  const toggle = useAction();
  // Waiting requests come and go: look again every few seconds.
  useEffect(() => {
    const t = setInterval(() => net.reload(), 5000);
    return () => clearInterval(t);
  }, []);
  const s = net.data;
  const pending = s?.devices.filter((d) => d.status === "pending") ?? [];
  const approved = s?.devices.filter((d) => d.status === "approved") ?? [];
  return (
    <div class="single desktop-screen">
      <div class="pane-head">
        <h1>Network</h1>
      </div>
      <p class="hint">
        Other PCs on the clinic's own network (reception, a second surgery) can use these records once you let them
        in. Each PC asks once and shows a code; approve it here when the code matches. Staff still sign in there as
        usual.
      </p>
      {net.loading && !s && <Loading what="network sharing" />}
      <ErrorBox message={net.error || toggle.error} />
      {s && (
        <>
          <label class="check switch">
            <input
              type="checkbox"
              checked={s.enabled}
              disabled={toggle.busy}
              onChange={(e) =>
                toggle.run(async () => {
                  const on = (e.target as HTMLInputElement).checked;
                  net.setData(await api<NetworkStatus>("PUT", "/desktop/network", { enabled: on }));
                })
              }
            />
            Let other PCs on the clinic network use this PC's records
          </label>
          {s.error && <p class="bad">{s.error}</p>}
          {s.restart_needed && <Notice>Restart Vellumcrest Clinic to open the network address.</Notice>}
          {s.enabled && s.listening && (
            <dl class="facts" aria-label="How other PCs connect">
              <dt>Open on the other PC</dt>
              <dd>
                {s.addresses.length ? (
                  s.addresses.map((a) => (
                    <div key={a}>
                      <code>{a}</code>
                    </div>
                  ))
                ) : (
                  <span class="muted">No network address found on this PC.</span>
                )}
                <div class="muted">
                  or <code>{s.by_name}</code>
                </div>
              </dd>
              <dt>Certificate fingerprint</dt>
              <dd>
                <code data-testid="fingerprint">{s.fingerprint}</code>
                <div class="hint">The other PC's browser warns once about this PC's own certificate: check the fingerprint there matches.</div>
              </dd>
            </dl>
          )}
          <h2>Waiting to connect</h2>
          {pending.length === 0 ? (
            <Empty>No PC is waiting.</Empty>
          ) : (
            <ul class="devices">
              {pending.map((d) => (
                <PendingDevice key={d.id} device={d} onChanged={(n) => net.setData(n)} />
              ))}
            </ul>
          )}
          <h2>Connected PCs</h2>
          {approved.length === 0 ? (
            <Empty>No other PC is connected.</Empty>
          ) : (
            <table class="grid-table devices">
              <thead>
                <tr>
                  <th>PC</th>
                  <th>Address</th>
                  <th>Last seen</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {approved.map((d) => (
                  <tr key={d.id}>
                    <td>{d.name}</td>
                    <td>{d.ip}</td>
                    <td>{d.last_seen ? when(d.last_seen) : "not yet"}</td>
                    <td>
                      <RemoveDevice device={d} onChanged={(n) => net.setData(n)} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </div>
  );
}

function PendingDevice(props: { device: Device; onChanged: (s: NetworkStatus) => void }) {
  const [code, setCode] = useState("");
  const { busy, error, run } = useAction();
  const d = props.device;
  return (
    <li class="device">
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          run(async () =>
            props.onChanged(await post<NetworkStatus>(`/desktop/network/devices/${encodeURIComponent(d.id)}/approve`, { code })),
          );
        }}
      >
        <span>
          <strong>{d.name}</strong> <span class="muted">from {d.ip}, asked {when(d.created)}</span>
        </span>
        <Field label="Code shown on that PC">
          <input value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} maxLength={9} autoComplete="off" />
        </Field>
        <button class="primary" disabled={busy || !code.trim()}>
          Approve
        </button>
        <RemoveDevice device={d} onChanged={props.onChanged} label="Refuse" />
      </form>
      <ErrorBox message={error} />
    </li>
  );
}

function RemoveDevice(props: { device: Device; onChanged: (s: NetworkStatus) => void; label?: string }) {
  const { busy, error, run } = useAction();
  return (
    <>
      <button
        type="button"
        class="link"
        disabled={busy}
        onClick={() =>
          run(async () =>
            props.onChanged(await post<NetworkStatus>(`/desktop/network/devices/${encodeURIComponent(props.device.id)}/remove`)),
          )
        }
      >
        {props.label ?? "Remove"}
      </button>
      {error && <span class="bad">{error}</span>}
    </>
  );
}

// ---- the other PC's pairing page ----------------------------------------------

type PairState = { state: "none" | "pending" | "approved"; code: string; name: string };

export function PairThisPc(props: { onApproved: () => void }) {
  const status = useLoad(() => get<PairState>("/lan/pair/status"), []);
  const [name, setName] = useState("");
  const { busy, error, run } = useAction();
  const s = status.data;
  useEffect(() => {
    if (s?.state === "approved") props.onApproved();
    if (s?.state !== "pending") return;
    const t = setInterval(() => status.reload(), 3000);
    return () => clearInterval(t);
  }, [s?.state]);
  return (
    <div class="signin">
      <div class="card pair">
        <h1>Connect this PC to the clinic</h1>
        {status.loading && !s && <Loading what="this PC's connection" />}
        <ErrorBox message={status.error || error} />
        {s?.state === "none" && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              run(async () => status.setData(await post<PairState>("/lan/pair", { name })));
            }}
          >
            <p>This PC is not connected yet. Give it a name the owner will recognise, then ask to connect.</p>
            <Field label="Name of this PC" hint="For example: Reception">
              <input value={name} maxLength={40} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            </Field>
            <div class="actions">
              <button class="primary" disabled={busy}>
                Ask to connect
              </button>
            </div>
          </form>
        )}
        {s?.state === "pending" && (
          <div>
            <p>Ask the owner to open Network on the main PC and approve <strong>{s.name}</strong> with this code:</p>
            <p class="pair-code" data-testid="pair-code">
              {s.code.slice(0, 3)}-{s.code.slice(3)}
            </p>
            <p class="hint">This page moves on by itself once approved. A request not approved within 15 minutes lapses.</p>
          </div>
        )}
        {s?.state === "approved" && <Notice>Connected. Opening sign-in…</Notice>}
      </div>
    </div>
  );
}

// ---- reading, version and updates -------------------------------------------

type Reading = {
  available: boolean;
  notices: NoticeItem[];
  unseen: number;
  benchwell: { title?: string; url?: string; published_at?: string }[];
  weekly_molargram: { title?: string; url?: string; published_at?: string }[];
  checked_at: number;
  error: string;
};
type About = { version: string; changelog: { version: string; notes: string[] }[]; update: UpdateStatus };

export function ReadingScreen(props: { onSeen: () => void }) {
  const reading = useLoad(() => get<Reading>("/desktop/reading"), []);
  const about = useLoad(() => get<About>("/desktop/about"), []);
  const act = useAction();
  const r = reading.data;
  const markSeen = (body: unknown) =>
    act.run(async () => {
      reading.setData(await post<Reading>("/desktop/reading/seen", body));
      props.onSeen();
    });
  return (
    <div class="single desktop-screen">
      <div class="pane-head">
        <h1>Reading</h1>
        <div class="actions">
          <button
            type="button"
            disabled={act.busy}
            onClick={() => act.run(async () => reading.setData(await post<Reading>("/desktop/reading/refresh")))}
          >
            Refresh
          </button>
          <button type="button" disabled={act.busy || !r?.unseen} onClick={() => markSeen({ all: true })}>
            Mark all read
          </button>
        </div>
      </div>
      {reading.loading && !r && <Loading what="the reading" />}
      <ErrorBox message={reading.error || act.error} onRetry={reading.error ? reading.reload : undefined} />
      {r?.error && <p class="bad">Last refresh: {r.error}</p>}
      {r && (
        <>
          <h2>Notices {r.unseen > 0 && <span class="tag">{r.unseen} new</span>}</h2>
          {r.notices.length === 0 ? (
            <Empty>No notices yet.</Empty>
          ) : (
            <ul class="notices">
              {r.notices.map((n) => (
                <li key={n.id} class={n.new ? "new" : ""}>
                  {n.new && <span class="tag">New</span>}{" "}
                  <a href={n.url} target="_blank" rel="noopener noreferrer" onClick={() => n.new && markSeen({ ids: [n.id] })}>
                    {n.title}
                  </a>{" "}
                  <span class="muted">
                    {[n.source, n.published_at?.slice(0, 10)].filter(Boolean).join(" · ")}
                  </span>
                </li>
              ))}
            </ul>
          )}
          {[
            ["Benchwell", r.benchwell],
            ["Weekly Molargram", r.weekly_molargram],
          ].map(([title, items]) => (
            <section key={title as string}>
              <h2>{title as string}</h2>
              {(items as Reading["benchwell"]).length === 0 ? (
                <Empty>Nothing yet.</Empty>
              ) : (
                <ul class="notices">
                  {(items as Reading["benchwell"]).map((p, i) => (
                    <li key={i}>
                      <a href={p.url} target="_blank" rel="noopener noreferrer">
                        {p.title ?? p.url}
                      </a>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          ))}
        </>
      )}
      <h2>About this program</h2>
      <ErrorBox message={about.error} />
      {about.data && (
        <div class="about">
          <p>
            Vellumcrest Clinic {about.data.version}
            {about.data.update.update_available ? ` · ${about.data.update.latest} is available` : " · up to date"}
            {about.data.update.error && <span class="bad"> · {about.data.update.error}</span>}
          </p>
          {about.data.changelog.map((rel) => (
            <details key={rel.version} open={rel.version === about.data!.version}>
              <summary>{rel.version}</summary>
              <ul>
                {rel.notes.map((n) => (
                  <li key={n}>{n}</li>
                ))}
              </ul>
            </details>
          ))}
        </div>
      )}
    </div>
  );
}

export function DesktopBanners(props: {
  update: UpdateStatus | undefined;
  reading: ReadingSummary | undefined;
  onOpenReading: () => void;
  onDismiss: (id: number) => void;
}) {
  const u = props.update;
  const latest = props.reading?.latest;
  return (
    <>
      {u?.update_available && (
        <div class={u.mandatory ? "banner bad" : "banner"} role="status">
          Vellumcrest Clinic {u.latest} is available{u.mandatory ? " and needed" : ""}.{" "}
          {u.url && (
            <a href={u.url} target="_blank" rel="noopener noreferrer">
              Download{u.size_mb ? ` (${u.size_mb} MB)` : ""}
            </a>
          )}
        </div>
      )}
      {latest && (
        <div class="banner notice-banner" role="status">
          <span class="tag">New notice</span> {latest.title}
          {latest.source ? <span class="muted"> · {latest.source}</span> : null}{" "}
          <button type="button" class="link" onClick={props.onOpenReading}>
            Read
          </button>{" "}
          <button type="button" class="link" onClick={() => props.onDismiss(latest.id)}>
            Dismiss
          </button>
        </div>
      )}
    </>
  );
}
