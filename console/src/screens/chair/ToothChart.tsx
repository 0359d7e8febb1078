// The FDI chart as the dentist faces the patient: the patient's right on the
// left, upper arch on top. Each tooth is a button (selected teeth go into the
// next finding or form) drawn with its five surfaces; a surface with a finding
// is filled in the colour of its plan, a missing tooth is crossed out.
import type { Exam, Finding } from "./model";

export const SURFACES = ["M", "O", "D", "B", "L"] as const;
export const SURFACE_NAMES: Record<string, string> = {
  M: "mesial",
  O: "occlusal / incisal",
  D: "distal",
  B: "buccal / labial",
  L: "lingual / palatal",
};

type Mark = { condition: string; plan: string; missing: boolean; surfaces: Set<string> };

// The chart entry per tooth (the server's, latest finding wins) and the
// surfaces any active finding names on it.
export function marksOf(exam: Exam): Map<number, Mark> {
  const out = new Map<number, Mark>();
  for (const [tooth, e] of Object.entries(exam.chart))
    out.set(Number(tooth), { condition: e.condition, plan: e.plan, missing: e.missing, surfaces: new Set() });
  const active = [...exam.findings_carried, ...exam.findings_today].filter((f: Finding) => f.status === "active");
  for (const f of active) {
    const s = f.detail?.surfaces;
    if (!Array.isArray(s)) continue;
    for (const t of f.teeth) for (const one of s as string[]) out.get(t)?.surfaces.add(one);
  }
  return out;
}

// Upper teeth face buccal at the top of their box; on the viewer's left half
// (quadrants 1, 4, 5, 8) the mesial side is towards the middle, on the right.
function layout(tooth: number) {
  const q = Math.floor(tooth / 10);
  const upper = q === 1 || q === 2 || q === 5 || q === 6;
  const leftHalf = q === 1 || q === 4 || q === 5 || q === 8;
  return { top: upper ? "B" : "L", bottom: upper ? "L" : "B", left: leftHalf ? "D" : "M", right: leftHalf ? "M" : "D" };
}

function Tooth(props: { tooth: number; mark?: Mark; selected: boolean; onToggle: (t: number) => void }) {
  const { tooth, mark, selected } = props;
  const l = layout(tooth);
  const fill = (surface: string) =>
    mark && mark.surfaces.has(surface) ? `var(--plan-${mark.plan})` : "#fff";
  const detail = mark ? `${mark.condition}, ${mark.plan}${mark.surfaces.size ? `, ${[...mark.surfaces].join("")}` : ""}` : "";
  // The name is the visible number and mark, with the rest for screen readers.
  return (
    <button
      type="button"
      class={`tooth${selected ? " selected" : ""}${mark ? ` plan-${mark.plan}` : ""}${mark?.missing ? " missing" : ""}`}
      aria-pressed={selected}
      title={detail ? `${tooth}: ${detail}` : undefined}
      onClick={() => props.onToggle(tooth)}
    >
      <svg viewBox="0 0 30 30" width="30" height="30" aria-hidden="true">
        <polygon points="0,0 30,0 21,9 9,9" fill={fill(l.top)} />
        <polygon points="0,30 30,30 21,21 9,21" fill={fill(l.bottom)} />
        <polygon points="0,0 9,9 9,21 0,30" fill={fill(l.left)} />
        <polygon points="30,0 21,9 21,21 30,30" fill={fill(l.right)} />
        <rect x="9" y="9" width="12" height="12" fill={fill("O")} />
        <g fill="none" stroke="currentColor" stroke-width="0.8">
          <rect x="0.4" y="0.4" width="29.2" height="29.2" />
          <rect x="9" y="9" width="12" height="12" />
          <path d="M0 0 9 9M30 0 21 9M0 30 9 21M30 30 21 21" />
        </g>
        {mark?.missing && <path d="M3 3 27 27M27 3 3 27" stroke="var(--danger)" stroke-width="2.5" />}
      </svg>
      <span class="sr-only">Tooth </span>
      <span class="tooth-no">{tooth}</span>
      {mark && !mark.missing && <span class="tooth-mark"> {abbrev(mark.condition)}</span>}
      {detail && <span class="sr-only">, {detail}</span>}
    </button>
  );
}

function abbrev(condition: string): string {
  const words = condition.split(/\s+/).filter(Boolean);
  if (words.length > 1) return words.map((w) => w[0]).join("").slice(0, 3).toUpperCase();
  return condition.slice(0, 3);
}

export function ToothChart(props: {
  permanent: number[];
  primary: number[];
  child: boolean;
  onChild: (child: boolean) => void;
  marks: Map<number, Mark>;
  selected: number[];
  onToggle: (tooth: number) => void;
}) {
  const teeth = props.child ? props.primary : props.permanent;
  const half = teeth.length / 2;
  const rows = [teeth.slice(0, half), teeth.slice(half)];
  return (
    <div class="chart">
      <div class="chart-head">
        <span class="tabs" role="radiogroup" aria-label="Dentition">
          <button type="button" role="radio" aria-checked={!props.child} onClick={() => props.onChild(false)}>
            Adult (permanent)
          </button>
          <button type="button" role="radio" aria-checked={props.child} onClick={() => props.onChild(true)}>
            Child (primary)
          </button>
        </span>
        <span class="hint">
          {props.selected.length ? `Selected: ${props.selected.join(", ")}` : "Tap teeth to select them for a finding or a form."}
        </span>
      </div>
      <div class="arches" role="group" aria-label={props.child ? "Primary teeth" : "Permanent teeth"}>
        {rows.map((row, i) => (
          <div class="arch" key={i} aria-label={i === 0 ? "Upper" : "Lower"} role="group">
            <div class="quadrant">
              {row.slice(0, row.length / 2).map((t) => (
                <Tooth key={t} tooth={t} mark={props.marks.get(t)} selected={props.selected.includes(t)} onToggle={props.onToggle} />
              ))}
            </div>
            <div class="quadrant">
              {row.slice(row.length / 2).map((t) => (
                <Tooth key={t} tooth={t} mark={props.marks.get(t)} selected={props.selected.includes(t)} onToggle={props.onToggle} />
              ))}
            </div>
          </div>
        ))}
      </div>
      <p class="legend hint">
        <span class="swatch plan-treat" /> to treat <span class="swatch plan-watch" /> to watch{" "}
        <span class="swatch plan-done" /> done · the patient's right is on the left
      </p>
    </div>
  );
}
