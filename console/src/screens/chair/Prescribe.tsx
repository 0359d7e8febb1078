// The prescription composer and the patient's prescriptions. The formulary
// gives adult defaults; for a child each line comes from the paediatric
// calculator with its working shown as the server wrote it. The prescribing
// rules are applied here, as served, before the prescription is issued: a
// "danger" warning must be acknowledged first.
import { useEffect, useMemo, useState } from "preact/hooks";
import { get, post, qs } from "../../api";
import { longDay } from "../../format";
import { PrintPanel } from "../../sheets/PrintPanel";
import { letterhead, prescriptionHtml, type Prescription } from "../../sheets/sheets";
import { Empty, ErrorBox, Field, Loading, Notice, bind, useAction, useLoad } from "../../ui";
import type { Patient } from "../../types";
import { conditionList, flagOn } from "./model";

type Drug = {
  code: string;
  drug_name: string;
  strength: string;
  form: string;
  category: string;
  caution: string;
  default_dose: string;
  default_frequency: string;
  default_duration: string;
  default_route: string;
  default_timing: string;
  default_instructions: string;
  is_default_for: string[];
  paediatric: boolean;
  paediatric_refused: string;
  paediatric_presentation: string;
};
type Formulary = { items: Drug[]; child_sets: Record<string, string[]> };
type Rule = { id: string; severity: string; when_flags: string[]; when_codes: string[]; when_any_drug?: boolean; message: string };
type Rules = { rules: Rule[]; disclaimer: string };
type Annexes = {
  aftercare: { slug: string; title_en: string; title_hi: string }[];
  warranty: { key: string; title_en: string; needs_tier: boolean }[];
  zirconia_tiers: { code: string; label: string; years: number }[];
};
type Dose = {
  ok: boolean;
  reason?: string;
  estimated?: boolean;
  weight_kg?: number;
  dose?: string;
  frequency?: string;
  duration?: string;
  route?: string;
  timing?: string;
  instructions?: string;
  strength?: string;
  form?: string;
  liquid?: string;
  liquid_options?: string[];
  capped?: boolean;
  working?: string;
};
type Line = {
  key: number;
  formulary_code: string;
  drug_name: string;
  strength: string;
  form: string;
  dose: string;
  frequency: string;
  duration: string;
  route: string;
  timing: string;
  instructions: string;
  caution: string;
  dosing?: Dose;
};
type Hit = { id: string; severity: string; message: string };
type ConsentRow = { id: string; form_slug: string; agreed: boolean; revoked_at: string | null; created_at: string };

const PAEDIATRIC_UNDER_YEARS = 14;
const STALE_WEIGHT_DAYS = 180;
let nextKey = 1;

// Letters only, lower case, "ph" read as "f": how drug names are compared.
export function normaliseDrugText(s: string): string {
  return s.toLowerCase().replace(/[^\p{L}]/gu, "").replace(/ph/g, "f");
}

export function allergyTokens(flags: Record<string, unknown>): string[] {
  const text = flags.allergies;
  if (typeof text !== "string" || !text) return [];
  return text
    .toLowerCase()
    .split(/[^\p{L}]+/u)
    .filter((w) => w.length >= 4)
    .map(normaliseDrugText)
    .filter((w) => w.length >= 4);
}

// The served rules applied to the lines as drafted, most serious first.
export function check(lines: { formulary_code: string; drug_name: string }[], flags: Record<string, unknown>, rules: Rule[]): Hit[] {
  const on = new Set(Object.entries(flags).filter(([, v]) => flagOn(v)).map(([k]) => k));
  const codes = new Set(lines.map((l) => l.formulary_code).filter(Boolean));
  const hits: Hit[] = [];
  for (const r of rules) {
    if (!r.when_flags.some((f) => on.has(f))) continue;
    const fires = r.when_any_drug ? lines.length > 0 : r.when_codes.some((c) => codes.has(c));
    if (fires) hits.push({ id: r.id, severity: r.severity, message: r.message });
  }
  for (const word of allergyTokens(flags)) {
    const match = lines.find((l) => normaliseDrugText(l.drug_name).includes(word));
    if (match)
      hits.push({
        id: `allergy-text:${word}`,
        severity: "danger",
        message: `This patient's chart records an allergy mentioning “${word}”, and “${match.drug_name}” is on this prescription.`,
      });
  }
  const rank = (s: string) => ({ danger: 0, caution: 1, info: 2 })[s] ?? 3;
  return hits.map((h, i) => [h, i] as const).sort((a, b) => rank(a[0].severity) - rank(b[0].severity) || a[1] - b[1]).map(([h]) => h);
}

function daysSince(day: string | null | undefined, today: string): number | null {
  if (!day) return null;
  return Math.round((Date.parse(`${today}T00:00:00Z`) - Date.parse(`${day}T00:00:00Z`)) / 86_400_000);
}

export function Prescribing(props: { patient: Patient & { weight_kg?: number | null; weight_recorded_on?: string | null }; visitId: string; today: string }) {
  const p = props.patient;
  const ref = useLoad(
    () =>
      Promise.all([
        get<Formulary>("/formulary"),
        get<Rules>("/prescribing-rules"),
        get<Annexes>("/prescription-annexes"),
        get<{ items: ConsentRow[] }>(`/consents${qs({ patient_id: p.id })}`),
      ]),
    [p.id],
  );
  const list = useLoad(() => get<{ items: Prescription[] }>(`/prescriptions${qs({ patient_id: p.id })}`), [p.id]);
  const [issued, setIssued] = useState<Prescription | null>(null);
  if (ref.loading && !ref.data) return <Loading what="the formulary" />;
  if (!ref.data) return <ErrorBox message={ref.error} onRetry={ref.reload} />;
  const [formulary, rules, annexes, consents] = ref.data;
  return (
    <div class="prescribing">
      {issued ? (
        <section aria-label="Issued prescription" class="issued">
          <Notice>
            Prescription {issued.id} issued with {issued.items.length} line{issued.items.length === 1 ? "" : "s"}
            {issued.annexes.length ? ` and ${issued.annexes.length} annex${issued.annexes.length === 1 ? "" : "es"}` : ""}.
          </Notice>
          <RxPrint rx={issued} onPrinted={list.reload} />
          <button type="button" onClick={() => setIssued(null)}>
            Write another
          </button>
        </section>
      ) : !props.visitId ? (
        <Notice>A prescription is written at a visit. Open this patient's visit from the diary (or book one) to prescribe.</Notice>
      ) : (
        <Composer
          patient={p}
          visitId={props.visitId}
          today={props.today}
          formulary={formulary}
          rules={rules}
          annexes={annexes}
          consents={consents.items}
          onIssued={(rx) => {
            setIssued(rx);
            list.reload();
          }}
        />
      )}
      <h3>Prescriptions</h3>
      <ErrorBox message={list.error} onRetry={list.reload} />
      {list.data && list.data.items.length === 0 && <Empty>None written yet.</Empty>}
      {(list.data?.items ?? []).map((rx) => (
        <RxRow
          key={rx.id}
          rx={rx}
          onChanged={list.reload}
          onVoided={() => {
            if (issued?.id === rx.id) setIssued(null);
            list.reload();
          }}
        />
      ))}
    </div>
  );
}

function Composer(props: {
  patient: Patient & { weight_kg?: number | null; weight_recorded_on?: string | null };
  visitId: string;
  today: string;
  formulary: Formulary;
  rules: Rules;
  annexes: Annexes;
  consents: ConsentRow[];
  onIssued: (rx: Prescription) => void;
}) {
  const p = props.patient;
  const flags = p.medical_flags ?? {};
  const [typedAge, setTypedAge] = useState("");
  const age = p.age_today ?? (typedAge ? Number(typedAge) : null);
  const child = age !== null && age < PAEDIATRIC_UNDER_YEARS;
  const weightAge = daysSince(p.weight_recorded_on, props.today);
  const stale = p.weight_kg != null && (weightAge === null || weightAge > STALE_WEIGHT_DAYS);
  const [weight, setWeight] = useState(p.weight_kg != null && !stale ? String(p.weight_kg) : "");
  const [lines, setLines] = useState<Line[]>([]);
  const [refusals, setRefusals] = useState<{ name: string; reason: string }[]>([]);
  const [pick, setPick] = useState("");
  const [acknowledged, setAcknowledged] = useState<Set<string>>(new Set());
  const [texts, setTexts] = useState({ chief_complaint: "", treatment_advised: "", treatment_agreed: "", refusal_reason: "", advice: "" });
  const [followUp, setFollowUp] = useState("");
  const [validDays, setValidDays] = useState("5");
  const [lang, setLang] = useState(p.lang_pref === "hi" ? "hi" : "en");
  const [aftercare, setAftercare] = useState("");
  const [warranty, setWarranty] = useState("");
  const [tier, setTier] = useState("");
  const [consent, setConsent] = useState("");
  const { busy, error, run } = useAction();
  const dosing = useAction();

  const byCode = useMemo(() => new Map(props.formulary.items.map((d) => [d.code, d])), [props.formulary]);
  const hits = check(lines, flags, props.rules.rules);
  const dangers = hits.filter((h) => h.severity === "danger");
  const unacknowledged = dangers.filter((h) => !acknowledged.has(h.id));
  const sets = child
    ? Object.entries(props.formulary.child_sets)
    : Object.entries(
        props.formulary.items.reduce<Record<string, string[]>>((acc, d) => {
          for (const s of d.is_default_for) (acc[s] ??= []).push(d.code);
          return acc;
        }, {}),
      );

  const childLine = async (d: Drug, liquidIndex?: number): Promise<Line | null> => {
    const dose = await get<Dose>(
      `/paediatric-dose${qs({
        code: d.code,
        weight_kg: weight ? Number(weight) : undefined,
        age_years: age ?? undefined,
        liquid_index: liquidIndex,
      })}`,
    );
    if (!dose.ok) {
      setRefusals((r) => [...r.filter((x) => x.name !== d.drug_name), { name: d.drug_name, reason: dose.reason ?? "" }]);
      return null;
    }
    return {
      key: nextKey++,
      formulary_code: d.code,
      drug_name: d.drug_name,
      strength: dose.strength ?? "",
      form: dose.form ?? "",
      dose: dose.dose ?? "",
      frequency: dose.frequency ?? "",
      duration: dose.duration ?? "",
      route: dose.route ?? "oral",
      timing: dose.timing ?? "",
      instructions: dose.instructions ?? "",
      caution: d.caution,
      dosing: dose,
    };
  };
  const adultLine = (d: Drug): Line => ({
    key: nextKey++,
    formulary_code: d.code,
    drug_name: d.drug_name,
    strength: d.strength,
    form: d.form,
    dose: d.default_dose,
    frequency: d.default_frequency,
    duration: d.default_duration,
    route: d.default_route,
    timing: d.default_timing,
    instructions: d.default_instructions,
    caution: d.caution,
  });
  const add = (codes: string[]) =>
    dosing.run(async () => {
      const made: Line[] = [];
      for (const code of codes) {
        const d = byCode.get(code);
        if (!d || lines.some((l) => l.formulary_code === code)) continue;
        const line = child ? await childLine(d) : adultLine(d);
        if (line) made.push(line);
      }
      setLines((old) => [...old, ...made]);
      return made;
    });
  // A new weight changes every calculated line.
  useEffect(() => {
    if (!child || !lines.some((l) => l.dosing)) return;
    const t = setTimeout(() => {
      dosing.run(async () => {
        const again: Line[] = [];
        for (const l of lines) {
          const d = byCode.get(l.formulary_code);
          if (!l.dosing || !d) {
            again.push(l);
            continue;
          }
          const fresh = await childLine(d);
          if (fresh) again.push({ ...fresh, key: l.key });
        }
        setLines(again);
        return again;
      });
    }, 400);
    return () => clearTimeout(t);
  }, [weight]);

  const setLine = (key: number, k: keyof Line, v: string) => setLines(lines.map((l) => (l.key === key ? { ...l, [k]: v } : l)));
  const estimated = lines.find((l) => l.dosing?.estimated);
  const issue = () =>
    run(async () => {
      const body: Record<string, unknown> = {
        patient_id: p.id,
        appointment_id: props.visitId,
        items: lines.map(({ key: _k, caution: _c, dosing: _d, ...rest }) => rest),
        ...texts,
        follow_up_on: followUp || null,
        valid_days: Number(validDays) || 5,
        lang,
        aftercare_slug: aftercare,
        warranty_key: warranty,
        warranty_years: warranty === "zirconia" && tier ? Number(tier) : null,
        consent_record_id: consent,
      };
      if (p.age_today === null && typedAge) body.patient_age_years = Number(typedAge);
      if (weight) {
        body.weight_kg = Number(weight);
        body.weight_was_estimated = false;
      } else if (estimated?.dosing?.weight_kg) {
        body.weight_kg = estimated.dosing.weight_kg;
        body.weight_was_estimated = true;
      }
      const rx = await post<Prescription>("/prescriptions", body);
      props.onIssued(rx);
      return rx;
    });

  const text = (k: keyof typeof texts) => bind(texts[k], (v) => setTexts({ ...texts, [k]: v }));
  return (
    <section class="composer" aria-label="New prescription">
      <h3>New prescription</h3>
      {child && (
        <div class="child-box">
          <strong>Child: doses are worked out by weight.</strong>
          <div class="inline-form">
            {p.age_today === null && (
              <Field label="Age in years" hint="No age recorded">
                <input inputMode="numeric" size={4} {...bind(typedAge, setTypedAge)} />
              </Field>
            )}
            <Field label="Weight today, kg" hint={weight ? "Weighed: used as given" : "Left empty: estimated from age, on the low side"}>
              <input inputMode="decimal" size={6} {...bind(weight, setWeight)} />
            </Field>
          </div>
          {stale && (
            <p class="hint warn-text">
              The recorded weight ({p.weight_kg} kg{p.weight_recorded_on ? `, ${longDay(p.weight_recorded_on)}` : ""}) is too old to dose by. Weigh the
              child.
            </p>
          )}
        </div>
      )}
      {p.age_today === null && !child && (
        <Field label="Age in years" hint="No age is recorded: a child's doses need one">
          <input inputMode="numeric" size={4} {...bind(typedAge, setTypedAge)} />
        </Field>
      )}
      <div class="inline-form">
        <Field label="Add a medicine">
          <select
            {...bind(pick, (code) => {
              setPick("");
              if (code) add([code]);
            }, "change")}
          >
            <option value="">Choose from the formulary…</option>
            {["antibiotic", "analgesic", "gastric", "adjunct", "topical", "supportive"].map((cat) => (
              <optgroup key={cat} label={cat}>
                {props.formulary.items
                  .filter((d) => d.category === cat)
                  .map((d) => (
                    <option key={d.code} value={d.code}>
                      {[d.drug_name, d.strength].filter(Boolean).join(" ")}
                      {child ? (d.paediatric_refused ? " — not for children" : d.paediatric_presentation ? ` — ${d.paediatric_presentation}` : " — no child dose") : ""}
                    </option>
                  ))}
              </optgroup>
            ))}
          </select>
        </Field>
        <button
          type="button"
          onClick={() =>
            setLines([
              ...lines,
              { key: nextKey++, formulary_code: "", drug_name: "", strength: "", form: "", dose: "", frequency: "", duration: "", route: "oral", timing: "", instructions: "", caution: "" },
            ])
          }
        >
          Write a line by hand
        </button>
      </div>
      <div class="chips" role="group" aria-label={child ? "Children's sets" : "Sets"}>
        {sets.map(([name, codes]) => (
          <button key={name} type="button" class="chip" onClick={() => add(codes)}>
            {child ? "Child " : ""}
            {name} set
          </button>
        ))}
      </div>
      <ErrorBox message={dosing.error} />
      {refusals.map((r) => (
        <div class="refusal" role="status" key={r.name}>
          <strong>{r.name} was not added.</strong> {r.reason}{" "}
          <button type="button" class="link" onClick={() => setRefusals(refusals.filter((x) => x !== r))}>
            Dismiss
          </button>
        </div>
      ))}
      {lines.length === 0 ? (
        <Empty>No medicine on this prescription yet.</Empty>
      ) : (
        <ol class="rx-lines">
          {lines.map((l) => (
            <li key={l.key} class="rx-line">
              <div class="inline-form">
                <Field label="Medicine">
                  <input value={l.drug_name} onInput={(e) => setLine(l.key, "drug_name", (e.target as HTMLInputElement).value)} />
                </Field>
                <Field label="Strength">
                  <input size={12} value={l.strength} onInput={(e) => setLine(l.key, "strength", (e.target as HTMLInputElement).value)} />
                </Field>
                <Field label="Dose">
                  <input size={12} value={l.dose} onInput={(e) => setLine(l.key, "dose", (e.target as HTMLInputElement).value)} />
                </Field>
                <Field label="When">
                  <input size={7} value={l.frequency} onInput={(e) => setLine(l.key, "frequency", (e.target as HTMLInputElement).value)} />
                </Field>
                <Field label="For">
                  <input size={7} value={l.duration} onInput={(e) => setLine(l.key, "duration", (e.target as HTMLInputElement).value)} />
                </Field>
                <Field label="Food">
                  <input size={10} value={l.timing} onInput={(e) => setLine(l.key, "timing", (e.target as HTMLInputElement).value)} />
                </Field>
                <button type="button" class="link" aria-label={`Remove ${l.drug_name || "this line"}`} onClick={() => setLines(lines.filter((x) => x.key !== l.key))}>
                  Remove
                </button>
              </div>
              <Field label="Instructions" wide>
                <input value={l.instructions} onInput={(e) => setLine(l.key, "instructions", (e.target as HTMLInputElement).value)} />
              </Field>
              {l.dosing?.working && (
                <p class="working">
                  {l.dosing.estimated && <span class="tag tag-estimated">estimated weight</span>}
                  {l.dosing.capped && <span class="tag tag-capped">capped</span>} {l.dosing.working}
                  {(l.dosing.liquid_options ?? []).length > 1 && (
                    <select
                      aria-label={`Preparation of ${l.drug_name}`}
                      value={String(l.dosing.liquid_options!.indexOf(l.dosing.liquid ?? ""))}
                      onChange={(e) => {
                        const d = byCode.get(l.formulary_code);
                        const i = Number((e.target as HTMLSelectElement).value);
                        if (d) dosing.run(async () => {
                          const fresh = await childLine(d, i);
                          if (fresh) setLines((old) => old.map((x) => (x.key === l.key ? { ...fresh, key: l.key } : x)));
                          return fresh;
                        });
                      }}
                    >
                      {l.dosing.liquid_options!.map((o, i) => (
                        <option key={o} value={String(i)}>
                          {o}
                        </option>
                      ))}
                    </select>
                  )}
                </p>
              )}
              {l.caution && <p class="hint">Caution: {l.caution}</p>}
            </li>
          ))}
        </ol>
      )}
      <section class="warnings" aria-label="Prescribing warnings">
        {hits.length === 0 ? (
          <p class="hint">No warning. {props.rules.disclaimer}</p>
        ) : (
          <>
            {hits.map((h) => (
              <div key={h.id} class={`warning warning-${h.severity}`} role={h.severity === "danger" ? "alert" : "note"}>
                <strong>{h.severity === "danger" ? "Stop and check" : h.severity === "caution" ? "Caution" : "Note"}:</strong> {h.message}
                {h.severity === "danger" && (
                  <label class="check">
                    <input
                      type="checkbox"
                      checked={acknowledged.has(h.id)}
                      onChange={() => {
                        const next = new Set(acknowledged);
                        if (next.has(h.id)) next.delete(h.id);
                        else next.add(h.id);
                        setAcknowledged(next);
                      }}
                    />{" "}
                    I have checked this and still prescribe
                  </label>
                )}
              </div>
            ))}
            <p class="hint">{props.rules.disclaimer}</p>
          </>
        )}
      </section>
      <div class="fields">
        <Field label="Complaint" wide>
          <input {...text("chief_complaint")} />
        </Field>
        <Field label="Treatment advised" wide>
          <input {...text("treatment_advised")} />
        </Field>
        <Field label="Treatment the patient chose" hint="Only when different from the advice: a record of the choice is printed" wide>
          <input {...text("treatment_agreed")} />
        </Field>
        {texts.treatment_agreed.trim() && texts.treatment_agreed.trim() !== texts.treatment_advised.trim() && (
          <Field label="The patient's reason" wide>
            <input {...text("refusal_reason")} />
          </Field>
        )}
        <Field label="Advice" wide>
          <textarea rows={2} {...text("advice")} />
        </Field>
        <Field label="Review on" hint="Opens a medicine review recall">
          <input type="date" {...bind(followUp, setFollowUp)} />
        </Field>
        <Field label="Valid for, days">
          <input inputMode="numeric" size={4} {...bind(validDays, setValidDays)} />
        </Field>
      </div>
      <fieldset class="annexes">
        <legend>Sheets printed behind it</legend>
        <div class="fields">
          <Field label="Language of the sheets">
            <select {...bind(lang, setLang, "change")}>
              <option value="en">English</option>
              <option value="hi">हिन्दी (Hindi)</option>
            </select>
          </Field>
          <Field label="Aftercare">
            <select {...bind(aftercare, setAftercare, "change")}>
              <option value="">None</option>
              {props.annexes.aftercare.map((a) => (
                <option key={a.slug} value={a.slug}>
                  {lang === "hi" ? a.title_hi : a.title_en}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Warranty">
            <select {...bind(warranty, setWarranty, "change")}>
              <option value="">None</option>
              {props.annexes.warranty.map((w) => (
                <option key={w.key} value={w.key}>
                  {w.title_en}
                </option>
              ))}
            </select>
          </Field>
          {props.annexes.warranty.find((w) => w.key === warranty)?.needs_tier && (
            <Field label="Tier">
              <select {...bind(tier, setTier, "change")}>
                <option value="">Choose…</option>
                {props.annexes.zirconia_tiers.map((t) => (
                  <option key={t.code} value={String(t.years)}>
                    {t.label}
                  </option>
                ))}
              </select>
            </Field>
          )}
          <Field label="Patient's copy of a consent">
            <select {...bind(consent, setConsent, "change")}>
              <option value="">None</option>
              {props.consents
                .filter((c) => !c.revoked_at)
                .map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.form_slug.replace(/_/g, " ")} · {c.agreed ? "signed" : "not signed yet"} · {c.id}
                  </option>
                ))}
            </select>
          </Field>
        </div>
      </fieldset>
      <ErrorBox message={error} />
      {unacknowledged.length > 0 && <p class="hint warn-text">Acknowledge each “Stop and check” warning above to issue.</p>}
      <button type="button" class="primary" disabled={busy || dosing.busy || lines.length === 0 || unacknowledged.length > 0} onClick={issue}>
        {busy ? "Issuing…" : "Issue prescription"}
      </button>
    </section>
  );
}

function RxPrint({ rx, onPrinted }: { rx: Prescription; onPrinted?: () => void }) {
  return (
    <PrintPanel
      what="prescription"
      paper="A5"
      build={async (paper) => {
        const [head, conditions] = await Promise.all([letterhead(), conditionList()]);
        return prescriptionHtml(rx, head, paper, Object.fromEntries(conditions.map((c) => [c.key, c.label])));
      }}
      printed={() => post(`/prescriptions/${rx.id}/printed`).then(() => onPrinted?.())}
    />
  );
}

function RxRow({ rx, onChanged, onVoided }: { rx: Prescription; onChanged: () => void; onVoided: () => void }) {
  const [open, setOpen] = useState<"" | "print" | "void">("");
  const [reason, setReason] = useState("");
  const { busy, error, run } = useAction();
  const voided = rx.status === "voided";
  return (
    <article class={`rx-row${voided ? " voided" : ""}`} aria-label={`Prescription ${rx.id}`}>
      <div class="pane-head">
        <div>
          <strong class={voided ? "struck-text" : ""}>
            {rx.id} · {longDay(rx.issued_at.slice(0, 10))} · {rx.items.map((l) => l.drug_name).join(", ")}
          </strong>
          <div class="muted">
            {rx.prescriber.name}
            {rx.patient.weight_kg != null && ` · ${rx.patient.weight_kg} kg${rx.patient.weight_estimated ? " (estimated)" : ""}`}
            {rx.annexes.length > 0 && ` · ${rx.annexes.map((a) => a.kind.replace("_", " ")).join(", ")}`}
            {` · printed ${rx.printed_count}×`}
          </div>
          {voided && <div class="void-note">Voided: {rx.void_reason}</div>}
        </div>
        <div class="actions">
          <button type="button" onClick={() => setOpen(open === "print" ? "" : "print")}>
            Print…
          </button>
          {!voided && (
            <button type="button" onClick={() => setOpen(open === "void" ? "" : "void")}>
              Void…
            </button>
          )}
        </div>
      </div>
      {open === "print" && <RxPrint rx={rx} onPrinted={onChanged} />}
      {open === "void" && (
        <div class="inline-form">
          <Field label="Why void it?">
            <input autoFocus maxLength={300} {...bind(reason, setReason)} />
          </Field>
          <button
            type="button"
            class="danger"
            disabled={busy}
            onClick={() => run(() => post(`/prescriptions/${rx.id}/void`, { reason })).then((x) => {
              if (!x) return;
              setOpen("");
              onVoided();
            })}
          >
            Void prescription
          </button>
          <ErrorBox message={error} />
        </div>
      )}
    </article>
  );
}
