// One procedure form. Generic forms are drawn from the catalogue's field
// list; the four purpose-built ones (and the post-extraction complication)
// lay out the catalogue's own option lists here. Whatever is typed, the
// server cleans it with its catalogue and composes the summary.
import { useEffect, useState } from "preact/hooks";
import { post } from "../../api";
import { addDays, clinicToday, longDay } from "../../format";
import { go } from "../../nav";
import { ErrorBox, Field, Notice, useAction } from "../../ui";
import { type Catalogue, type FieldDef, type FormDef, type Procedure, type Settings, shown } from "./model";

const YN = ["Yes", "No"];

function bespokeFields(key: string, f: FormDef, cat: Catalogue): FieldDef[] {
  const list = (name: string) => (f[name] as string[]) ?? [];
  switch (key) {
    case "endo": {
      const stages = list("stages");
      return [
        { key: "tooth", label: "Tooth", type: "tooth" },
        { key: "stage", label: "Stage", type: "one", options: stages, required: true },
        { key: "confirm", label: "Confirmed by", type: "many", options: list("confirm") },
        { key: "irrigants", label: "Irrigation", type: "many", options: list("irrigants") },
        { key: "canals", label: "Canals", type: "canals" },
        {
          key: "medicament",
          label: "Medicament",
          type: "one",
          options: list("medicaments"),
          show_if: { field: "stage", in: stages.filter((s) => s !== "Obturation") },
        },
        { key: "obturation", label: "Obturation", type: "one", options: list("obturation"), show_if: { field: "stage", in: ["Obturation"] } },
      ];
    }
    case "surg":
      return [
        { key: "tooth", label: "Teeth", type: "teeth" },
        { key: "type", label: "Procedure", type: "one", options: list("types"), required: true },
        { key: "anaesthesia", label: "Anaesthesia", type: "many", options: list("anaesthesia") },
        { key: "sutures", label: "Sutures", type: "one", options: YN, required: true },
        { key: "suture_kind", label: "Suture type", type: "one", options: ["Absorbable", "Non-absorbable"], show_if: { field: "sutures", in: ["Yes"] } },
        { key: "suture_material", label: "Suture material", type: "one", show_if: { field: "sutures", in: ["Yes"] } },
        { key: "suture_count", label: "Number of sutures", type: "num", show_if: { field: "sutures", in: ["Yes"] }, width: 72 },
        { key: "removal_day", label: "Removal day", type: "num", show_if: { field: "suture_kind", in: ["Non-absorbable"] }, width: 72 },
        { key: "haemostasis", label: "Bleeding control", type: "many", options: list("haemostasis") },
        { key: "postop", label: "Post-op instructions", type: "many", options: list("postop") },
      ];
    case "surg_complication":
      return [
        { key: "tooth", label: "Teeth", type: "teeth" },
        { key: "complication", label: "Complication", type: "one", options: (cat.forms.surg?.complications as string[]) ?? [], required: true },
        { key: "day", label: "Day after extraction", type: "num", width: 72 },
        { key: "done", label: "Done so far", type: "steps" },
      ];
    case "ortho":
      return [
        { key: "stage", label: "Stage", type: "one", options: list("stages") },
        { key: "wire_upper", label: "Upper wire", type: "one", options: list("wires") },
        { key: "wire_lower", label: "Lower wire", type: "one", options: list("wires") },
        { key: "auxiliaries", label: "Auxiliaries", type: "many", options: list("auxiliaries") },
        { key: "achieved", label: "Achieved", type: "many", options: list("achieved") },
        { key: "complications", label: "Complications", type: "many", options: list("complications") },
        { key: "brackets_broken", label: "Broken brackets on", type: "teeth", placeholder: "e.g. 12, 22" },
        { key: "rebonded", label: "Rebonded", type: "one", options: YN },
        { key: "next_target", label: "Next visit", type: "text", width: 260 },
        { key: "notes", label: "Notes", type: "text", width: 320 },
      ];
    case "perio":
      return [
        { key: "arch", label: "Arch", type: "one", options: ["full", "upper", "lower"] },
        { key: "pd", label: "Probing", type: "perio" },
      ];
    default:
      return f.fields ?? [];
  }
}

function ChoiceChips(props: { label: string; options: string[]; value: unknown; many: boolean; onChange: (v: unknown) => void }) {
  const chosen = props.many ? ((props.value as string[]) ?? []) : [props.value as string];
  return (
    <fieldset class="choice">
      <legend>{props.label}</legend>
      <div class="chips">
        {props.options.map((o) => {
          const on = chosen.includes(o);
          return (
            <button
              key={o}
              type="button"
              class={on ? "chip current" : "chip"}
              aria-pressed={on}
              onClick={() =>
                props.onChange(
                  props.many ? (on ? chosen.filter((c) => c !== o) : [...chosen, o]) : on ? "" : o,
                )
              }
            >
              {o}
            </button>
          );
        })}
      </div>
    </fieldset>
  );
}

type Canal = { name: string; ref: string; wl: string; maf: string; taper: string };
const NO_CANAL: Canal = { name: "", ref: "", wl: "", maf: "", taper: "" };

function Canals(props: { value: unknown; onChange: (v: Canal[]) => void }) {
  const rows = ((props.value as Canal[]) ?? []).length ? (props.value as Canal[]) : [NO_CANAL];
  const set = (i: number, k: keyof Canal, v: string) =>
    props.onChange(rows.map((r, j) => (j === i ? { ...r, [k]: v } : r)));
  return (
    <fieldset class="choice">
      <legend>Canals (reference point, working length in mm, master apical file, taper)</legend>
      {rows.map((r, i) => (
        <div class="inline-form" key={i}>
          <Field label={`Canal ${i + 1}`}>
            <input size={6} value={r.name} placeholder="MB" onInput={(e) => set(i, "name", (e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="Reference">
            <input size={8} maxLength={40} value={r.ref} placeholder="MB cusp" onInput={(e) => set(i, "ref", (e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="WL, mm">
            <input size={4} inputMode="decimal" value={r.wl} onInput={(e) => set(i, "wl", (e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="MAF">
            <input size={4} maxLength={8} value={r.maf} onInput={(e) => set(i, "maf", (e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="Taper">
            <input size={4} maxLength={6} value={r.taper} placeholder="0.06" onInput={(e) => set(i, "taper", (e.target as HTMLInputElement).value)} />
          </Field>
        </div>
      ))}
      {rows.length < 8 && (
        <button type="button" class="link" onClick={() => props.onChange([...rows, NO_CANAL])}>
          Add a canal
        </button>
      )}
    </fieldset>
  );
}

// Probing depths at three sites on each side of the selected teeth, with
// bleeding on probing ticked per site, and each tooth's mobility (0 to 3).
function PerioGrid(props: {
  teeth: number[];
  pd: Record<string, string>;
  bop: Record<string, boolean>;
  mobility: Record<string, string>;
  onChange: (pd: Record<string, string>, bop: Record<string, boolean>) => void;
  onMobility: (m: Record<string, string>) => void;
}) {
  if (!props.teeth.length) return <p class="hint">Select the teeth to probe on the chart.</p>;
  const cell = (key: string) => (
    <td key={key}>
      <input
        class="depth"
        inputMode="numeric"
        aria-label={`Depth at ${key}`}
        value={props.pd[key] ?? ""}
        onInput={(e) => props.onChange({ ...props.pd, [key]: (e.target as HTMLInputElement).value }, props.bop)}
      />
      <input
        type="checkbox"
        aria-label={`Bleeding at ${key}`}
        checked={Boolean(props.bop[key])}
        onChange={(e) => props.onChange(props.pd, { ...props.bop, [key]: (e.target as HTMLInputElement).checked })}
      />
    </td>
  );
  return (
    <table class="perio">
      <thead>
        <tr>
          <th>Tooth</th>
          <th colSpan={3}>Outer side</th>
          <th colSpan={3}>Inner side</th>
          <th>Mobility</th>
        </tr>
      </thead>
      <tbody>
        {props.teeth.map((t) => (
          <tr key={t}>
            <th>{t}</th>
            {["o", "i"].flatMap((side) => [0, 1, 2].map((n) => cell(`${t}-${side}-${n}`)))}
            <td>
              <select
                aria-label={`Mobility of ${t}`}
                value={props.mobility[String(t)] ?? ""}
                onChange={(e) => props.onMobility({ ...props.mobility, [String(t)]: (e.target as HTMLSelectElement).value })}
              >
                {["", "0", "1", "2", "3"].map((m) => (
                  <option key={m} value={m}>
                    {m === "" ? "—" : m}
                  </option>
                ))}
              </select>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ProcedureForm(props: {
  formKey: string;
  catalogue: Catalogue;
  settings: Settings;
  patientId: string;
  visitId: string;
  selected: number[];
  reason?: string;
  onRecorded: (p: Procedure) => void;
  onCancel: () => void;
}) {
  const cat = props.catalogue;
  const def: FormDef =
    props.formKey === "surg_complication"
      ? { name: "Post-extraction complication", bespoke: true, follow: [] }
      : cat.forms[props.formKey];
  const fields = bespokeFields(props.formKey, def, cat);
  const teethText = props.selected.join(", ");
  const start = () => {
    const v: Record<string, unknown> = { ...(def.defaults ?? {}) };
    for (const f of fields) if ((f.type === "tooth" || f.type === "teeth") && f.key !== "brackets_broken") v[f.key] = f.type === "tooth" ? String(props.selected[0] ?? "") : teethText;
    return v;
  };
  const [values, setValues] = useState<Record<string, unknown>>(start);
  const [bop, setBop] = useState<Record<string, boolean>>({});
  const [mobility, setMobility] = useState<Record<string, string>>({});
  const [done, setDone] = useState<Procedure | null>(null);
  const [follow, setFollow] = useState<number | null>(null);
  const { busy, error, run } = useAction();
  useEffect(() => {
    setValues(start());
    setDone(null);
  }, [props.formKey]);
  const set = (k: string, v: unknown) => setValues((old) => ({ ...old, [k]: v }));

  const submit = (e: Event) => {
    e.preventDefault();
    const data: Record<string, unknown> = {};
    for (const f of fields) {
      if (!shown(f, values)) continue;
      const v = values[f.key];
      if (f.type === "canals")
        data.canals = ((v as Canal[]) ?? [])
          .filter((c) => c.name || c.ref || c.wl || c.maf || c.taper)
          .map((c) => ({ ...c, wl: c.wl === "" ? "" : Number(c.wl) }));
      else if (f.type === "perio") {
        const pd = (v as Record<string, string>) ?? {};
        data.pd = Object.fromEntries(Object.entries(pd).filter(([, d]) => d !== "").map(([k, d]) => [k, Number(d)]));
        data.bop = bop;
        data.mobility = Object.fromEntries(
          Object.entries(mobility).filter(([, m]) => m !== "").map(([t, m]) => [t, Number(m)]),
        );
      } else if (f.type === "num") data[f.key] = v === "" || v === undefined ? "" : Number(v);
      else if (v !== undefined) data[f.key] = v;
    }
    if (props.formKey === "ortho" && !values.brackets_broken) delete data.rebonded;
    run(() =>
      post<Procedure>("/procedures", { patient_id: props.patientId, appointment_id: props.visitId, form: props.formKey, data }),
    ).then((p) => {
      if (!p) return;
      setDone(p);
      props.onRecorded(p);
    });
  };

  if (done)
    return (
      <div class="proc-form">
        <Notice>
          {done.form_name} recorded: {done.summary || "no summary"}
        </Notice>
        {props.catalogue.advice[props.formKey] && <p class="hint">Advice for the patient: {props.catalogue.advice[props.formKey]}</p>}
        {def.follow.length > 0 && (
          <div class="actions wrap">
            <span>{def.follow_label ?? "Review"}:</span>
            {def.follow.map(([label, days]) => (
              <button key={label} type="button" class={follow === days ? "chip current" : "chip"} onClick={() => setFollow(days)}>
                {label}
              </button>
            ))}
            {follow !== null && (
              <button type="button" class="primary" onClick={() => go("diary", { day: addDays(clinicToday(), follow), patient: props.patientId, book: "next" })}>
                Book it for {longDay(addDays(clinicToday(), follow))}
              </button>
            )}
          </div>
        )}
        <button type="button" onClick={props.onCancel}>
          Close the form
        </button>
      </div>
    );

  return (
    <form class="proc-form" onSubmit={submit} aria-label={`${def.name} form`}>
      <h4>
        {def.name}
        {props.reason && <span class="muted"> · {props.reason}</span>}
      </h4>
      <div class="fields">
        {fields.filter((f) => shown(f, values)).map((f) => {
          const v = values[f.key];
          if (f.type === "one" || f.type === "many") {
            const options =
              f.key === "suture_material" ? ((cat.forms.surg?.suture_materials as Record<string, string[]>)?.[values.suture_kind as string] ?? []) : f.options ?? [];
            if (f.key === "rebonded" && !values.brackets_broken) return null;
            return <ChoiceChips key={f.key} label={f.label} options={options} value={v} many={f.type === "many"} onChange={(x) => set(f.key, x)} />;
          }
          if (f.type === "canals") return <Canals key={f.key} value={v} onChange={(x) => set(f.key, x)} />;
          if (f.type === "perio")
            return (
              <PerioGrid
                key={f.key}
                teeth={props.selected}
                pd={(v as Record<string, string>) ?? {}}
                bop={bop}
                mobility={mobility}
                onMobility={setMobility}
                onChange={(pd, b) => {
                  set("pd", pd);
                  setBop(b);
                }}
              />
            );
          if (f.type === "steps") {
            const steps = props.settings.protocols[values.complication as string] ?? [];
            if (!steps.length) return null;
            const ticked = (v as string[]) ?? [];
            return (
              <fieldset class="choice" key={f.key}>
                <legend>{f.label}</legend>
                {steps.map((s) => (
                  <label class="check" key={s}>
                    <input
                      type="checkbox"
                      checked={ticked.includes(s)}
                      onChange={(e) => set(f.key, (e.target as HTMLInputElement).checked ? [...ticked, s] : ticked.filter((x) => x !== s))}
                    />{" "}
                    {s}
                  </label>
                ))}
              </fieldset>
            );
          }
          return (
            <Field key={f.key} label={f.label}>
              <input
                value={(v as string) ?? ""}
                placeholder={f.placeholder}
                inputMode={f.type === "num" ? "decimal" : undefined}
                style={f.width ? { width: `${Math.max(f.width, 60)}px` } : undefined}
                onInput={(e) => set(f.key, (e.target as HTMLInputElement).value)}
              />
            </Field>
          );
        })}
      </div>
      <ErrorBox message={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Saving…" : `Record ${def.name.toLowerCase()}`}
        </button>
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
