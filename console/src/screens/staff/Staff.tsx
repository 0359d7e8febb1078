// The owner's staff accounts: add someone, change a role, deactivate or
// reactivate, reset a password, clear a lost second factor. A temporary
// password is shown once, to be read to the person face to face.
import { useState } from "preact/hooks";
import { get, patch, post } from "../../api";
import { Empty, ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { Role, StaffMember, User } from "../../types";

const ROLE_NAMES: Record<Role, string> = { owner: "Owner", dentist: "Dentist", front_desk: "Front desk" };

type Handover = { name: string; password: string; twoFactorOn: boolean };

export function Staff({ user }: { user: User }) {
  const staff = useLoad(() => get<{ items: StaffMember[]; roles: Role[] }>("/staff"), []);
  const [adding, setAdding] = useState(false);
  const [handover, setHandover] = useState<Handover | null>(null);
  return (
    <div class="single">
      <div class="pane-head">
        <h1>Staff</h1>
        <button type="button" class="primary" onClick={() => setAdding(!adding)}>
          Add staff
        </button>
      </div>
      <p class="hint">
        Everyone who signs in to the clinic. Accounts are never deleted: deactivate someone who leaves.
      </p>
      {handover && <TemporaryPassword handover={handover} onDone={() => setHandover(null)} />}
      {adding && (
        <AddStaff
          roles={staff.data?.roles ?? ["owner", "dentist", "front_desk"]}
          onAdded={(m) => {
            setAdding(false);
            setHandover({ name: m.name, password: m.temporary_password ?? "", twoFactorOn: false });
            staff.reload();
          }}
          onCancel={() => setAdding(false)}
        />
      )}
      {staff.loading && !staff.data && <Loading what="staff" />}
      <ErrorBox message={staff.error} onRetry={staff.reload} />
      {staff.data && staff.data.items.length === 0 && <Empty>No accounts yet.</Empty>}
      {staff.data && staff.data.items.length > 0 && (
        <table class="grid-table staff">
          <thead>
            <tr>
              <th>Name</th>
              <th>Role</th>
              <th>Sign-in</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {staff.data.items.map((m) => (
              <StaffRow
                key={m.id}
                member={m}
                self={m.id === user.id}
                roles={staff.data!.roles}
                onChanged={staff.reload}
                onHandover={setHandover}
              />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function TemporaryPassword({ handover, onDone }: { handover: Handover; onDone: () => void }) {
  return (
    <div class="handover boxed" role="status">
      <h2>Temporary password for {handover.name}</h2>
      <p>
        Read it to {handover.name} in person. It is shown only now; they must choose their own password when they
        first sign in.
      </p>
      <p class="temporary">
        <code>{handover.password}</code>
      </p>
      {handover.twoFactorOn && (
        <Notice>
          Their two-step sign-in is still on: they also need the code from their phone, or one of their recovery
          codes.
        </Notice>
      )}
      <div class="actions">
        <button type="button" onClick={() => navigator.clipboard?.writeText(handover.password).catch(() => {})}>
          Copy
        </button>
        <button type="button" class="primary" onClick={onDone}>
          Done
        </button>
      </div>
    </div>
  );
}

function AddStaff(props: { roles: Role[]; onAdded: (m: StaffMember) => void; onCancel: () => void }) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<Role>("front_desk");
  const [phone, setPhone] = useState("");
  const [qualification, setQualification] = useState("");
  const [registration, setRegistration] = useState("");
  const { busy, error, run } = useAction();
  const prescriber = role === "owner" || role === "dentist";
  return (
    <form
      class="form boxed"
      aria-label="Add staff"
      onSubmit={(e) => {
        e.preventDefault();
        run(async () =>
          props.onAdded(
            await post<StaffMember>("/staff", {
              name,
              email,
              role,
              phone,
              qualification,
              registration_no: registration,
            }),
          ),
        );
      }}
    >
      <div class="fields">
        <Field label="Full name">
          <input required autoFocus {...bind(name, setName)} />
        </Field>
        <Field label="E-mail" hint="Their sign-in name.">
          <input type="email" required {...bind(email, setEmail)} />
        </Field>
        <Field label="Role">
          <select value={role} onChange={(e) => setRole((e.target as HTMLSelectElement).value as Role)}>
            {props.roles.map((r) => (
              <option key={r} value={r}>
                {ROLE_NAMES[r]}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Mobile">
          <input type="tel" {...bind(phone, setPhone)} />
        </Field>
        <Field label="Qualification" hint={prescriber ? "For example BDS or MDS." : undefined}>
          <input {...bind(qualification, setQualification)} />
        </Field>
        <Field
          label="Registration number"
          hint={prescriber ? "Dental council number, printed on every prescription they sign." : undefined}
        >
          <input required={prescriber} {...bind(registration, setRegistration)} />
        </Field>
      </div>
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Adding…" : "Add account"}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function StaffRow(props: {
  member: StaffMember;
  self: boolean;
  roles: Role[];
  onChanged: () => void;
  onHandover: (h: Handover) => void;
}) {
  const m = props.member;
  const [role, setRole] = useState<Role>(m.role);
  const [registration, setRegistration] = useState(m.registration_no);
  const { busy, error, run } = useAction();
  const needsNumber = (role === "owner" || role === "dentist") && !m.registration_no;
  const act = (fn: () => Promise<unknown>) => run(fn).then(() => props.onChanged());
  return (
    <tr class={m.active ? "" : "inactive"} aria-label={m.name}>
      <td>
        <strong>{m.name}</strong> {props.self && <span class="muted">(you)</span>}
        <div class="muted">{m.email}</div>
        {!m.active && <span class="tag tag-cancelled">deactivated</span>}
      </td>
      <td>
        {props.self ? (
          ROLE_NAMES[m.role]
        ) : (
          <div class="inline-form">
            <select
              aria-label={`Role of ${m.name}`}
              value={role}
              onChange={(e) => setRole((e.target as HTMLSelectElement).value as Role)}
            >
              {props.roles.map((r) => (
                <option key={r} value={r}>
                  {ROLE_NAMES[r]}
                </option>
              ))}
            </select>
            {needsNumber && (
              <input
                aria-label={`Registration number of ${m.name}`}
                placeholder="Registration number"
                {...bind(registration, setRegistration)}
              />
            )}
            {role !== m.role && (
              <button
                type="button"
                disabled={busy}
                onClick={() =>
                  act(() =>
                    patch(`/staff/${m.id}`, needsNumber ? { role, registration_no: registration } : { role }),
                  )
                }
              >
                Save role
              </button>
            )}
          </div>
        )}
        {m.registration_no && <div class="muted">Reg. {m.registration_no}</div>}
      </td>
      <td>
        <div>{m.two_factor ? <span class="tag tag-confirmed">two-step on</span> : <span class="muted">password only</span>}</div>
        {m.must_change_password && <div class="muted">temporary password</div>}
        <div class="muted">{m.last_login_at ? `last in ${m.last_login_at.slice(0, 10)}` : "never signed in"}</div>
      </td>
      <td>
        <div class="actions wrap">
          {!props.self && (
            <button type="button" disabled={busy} onClick={() => act(() => patch(`/staff/${m.id}`, { active: !m.active }))}>
              {m.active ? "Deactivate" : "Reactivate"}
            </button>
          )}
{!props.self && (
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              if (!confirm(`Give ${m.name} a new temporary password? Their current password stops working.`)) return;
              run(async () => {
                const out = await post<{ temporary_password: string; two_factor_still_on: boolean }>(
                  `/staff/${m.id}/reset-password`,
                );
                props.onHandover({
                  name: m.name,
                  password: out.temporary_password,
                  twoFactorOn: out.two_factor_still_on,
                });
                props.onChanged();
              });
            }}
          >
            Reset password
          </button>
)}
          {!props.self && m.two_factor && (
            <button
              type="button"
              class="danger"
              disabled={busy}
              onClick={() => {
                if (!confirm(`Clear ${m.name}'s two-step sign-in? Do this only when their phone and recovery codes are both lost.`))
                  return;
                act(() => post(`/staff/${m.id}/clear-2fa`));
              }}
            >
              Clear two-step
            </button>
          )}
        </div>
        <ErrorBox message={error} />
      </td>
    </tr>
  );
}
