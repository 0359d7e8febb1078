// The owner's view of the practice: money in against money billed over a
// window, how it came in, what it was for, and what is still owed.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  DoughnutController,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  Tooltip,
  type ChartConfiguration,
} from "chart.js";
import { get, qs } from "../../api";
import { ErrorBox, Loading, useLoad } from "../../ui";
import { inr } from "../money/Plan";

Chart.register(
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  DoughnutController,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  Tooltip,
);

const BRAND = "#0f6e6e";
const SOFT = "#9cc9c9";
const PALETTE = ["#0f6e6e", "#e0a030", "#5b7fc7", "#c0504d", "#7a9a3a", "#8a6bb0", "#4bacc6", "#999"];

type Money = { amount: number; display: string };
type Analytics = {
  window: { from: string; to: string; label: string; days: number };
  previous: Money & { from: string; to: string };
  earned: Money & { payments: number; change_pct: number | null; per_day: Money };
  billed: Money & { bills: number; average: Money };
  collection_rate: { value: number | null; note: string };
  all_time: { earned: Money; since_display: string; months: number; per_month: Money };
  daily: { date: string; label: string; amount: number }[];
  monthly: { month: string; label: string; earned: number; billed: number }[];
  treatments: { slug: string; top_label: string; billed: number; share_pct: number }[];
  methods: { method: string; amount: number; share_pct: number }[];
  outstanding_now: Money & { aged: Record<string, number>; bills: number };
  facts: { kind: string; text: string }[];
  presets: { key: string; label: string }[];
};

function ChartBox(props: { config: ChartConfiguration; label: string; height?: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current) return;
    const chart = new Chart(canvas.current, props.config);
    return () => chart.destroy();
  }, [props.config]);
  return (
    <div class="chart" style={{ height: `${props.height ?? 240}px` }}>
      <canvas ref={canvas} role="img" aria-label={props.label} />
    </div>
  );
}

const rupeeAxis = { ticks: { callback: (v: number | string) => inr(Number(v)) } };

export function Insights() {
  const [preset, setPreset] = useState("90");
  const data = useLoad(() => get<Analytics>(`/analytics${qs({ preset })}`), [preset]);
  if (data.loading && !data.data) return <Loading what="the practice's figures" />;
  if (data.error && !data.data) return <ErrorBox message={data.error} onRetry={data.reload} />;
  const a = data.data!;
  const change = a.earned.change_pct;
  const series = a.window.days > 120 || preset === "all" ? "monthly" : "daily";

  const overTime: ChartConfiguration =
    series === "monthly"
      ? {
          type: "bar",
          data: {
            labels: a.monthly.map((m) => m.label),
            datasets: [
              { label: "Earned", data: a.monthly.map((m) => m.earned), backgroundColor: BRAND },
              { label: "Billed", data: a.monthly.map((m) => m.billed), backgroundColor: SOFT },
            ],
          },
          options: { maintainAspectRatio: false, scales: { y: rupeeAxis }, animation: false },
        }
      : {
          type: "bar",
          data: {
            labels: a.daily.map((d) => d.label),
            datasets: [{ label: "Earned each day", data: a.daily.map((d) => d.amount), backgroundColor: BRAND }],
          },
          options: { maintainAspectRatio: false, scales: { y: rupeeAxis }, animation: false },
        };
  const methods: ChartConfiguration = {
    type: "doughnut",
    data: {
      labels: a.methods.map((m) => m.method.replace("_", " ")),
      datasets: [{ data: a.methods.map((m) => m.amount), backgroundColor: PALETTE }],
    },
    options: { maintainAspectRatio: false, animation: false, plugins: { legend: { position: "right" } } },
  };
  const top = a.treatments.slice(0, 8);
  const treatments: ChartConfiguration = {
    type: "bar",
    data: {
      labels: top.map((t) => t.top_label || t.slug.replace(/-/g, " ")),
      datasets: [{ label: "Billed", data: top.map((t) => t.billed), backgroundColor: BRAND }],
    },
    options: { indexAxis: "y", maintainAspectRatio: false, animation: false, scales: { x: { ...rupeeAxis, ticks: { ...rupeeAxis.ticks, maxTicksLimit: 4 } } }, plugins: { legend: { display: false } } },
  };
  const aged = a.outstanding_now.aged;
  const ageing: ChartConfiguration = {
    type: "bar",
    data: {
      labels: ["0–30 days", "31–60 days", "Over 60 days"],
      datasets: [
        {
          label: "Owed",
          data: [aged["0-30"] ?? 0, aged["31-60"] ?? 0, aged["60+"] ?? 0],
          backgroundColor: [SOFT, "#e0a030", "#c0504d"],
        },
      ],
    },
    options: { maintainAspectRatio: false, animation: false, scales: { y: rupeeAxis }, plugins: { legend: { display: false } } },
  };

  return (
    <div class="single insights">
      <div class="pane-head">
        <h1>The practice · {a.window.label}</h1>
        <div class="actions wrap" role="group" aria-label="Window">
          {a.presets.map((p) => (
            <button
              type="button"
              key={p.key}
              class={p.key === preset ? "primary" : ""}
              aria-pressed={p.key === preset}
              onClick={() => setPreset(p.key)}
            >
              {p.label}
            </button>
          ))}
        </div>
      </div>
      <div class="tiles">
        <div class="tile">
          <span class="tile-label">Earned</span>
          <strong>{a.earned.display}</strong>
          <span class="muted">
            {change === null ? "nothing in the previous window" : `${change > 0 ? "up" : change < 0 ? "down" : "level"} ${Math.abs(change)}% on the previous ${a.window.days} days`}
          </span>
        </div>
        <div class="tile">
          <span class="tile-label">Billed</span>
          <strong>{a.billed.display}</strong>
          <span class="muted">
            {a.billed.bills} {a.billed.bills === 1 ? "bill" : "bills"}, average {a.billed.average.display}
          </span>
        </div>
        <div class="tile">
          <span class="tile-label">Collected against billed</span>
          <strong>{a.collection_rate.value === null ? "—" : `${a.collection_rate.value}%`}</strong>
          <span class="muted">approximate</span>
        </div>
        <div class="tile">
          <span class="tile-label">Owed now</span>
          <strong>{a.outstanding_now.display}</strong>
          <span class="muted">
            on {a.outstanding_now.bills} {a.outstanding_now.bills === 1 ? "bill" : "bills"}
          </span>
        </div>
      </div>
      {a.facts.length > 0 && (
        <ul class="insight-facts">
          {a.facts.map((f, i) => (
            <li key={i} class={`fact-${f.kind}`}>
              {f.text}
            </li>
          ))}
        </ul>
      )}
      <div class="charts">
        <section class="pane wide-chart">
          <h2>{series === "monthly" ? "Earned and billed by month" : "Earned each day"}</h2>
          <ChartBox config={overTime} label="Money over time" height={260} />
        </section>
        <section class="pane">
          <h2>How it came in</h2>
          {a.methods.length ? <ChartBox config={methods} label="Payment methods" /> : <p class="empty">No payments in this window.</p>}
        </section>
        <section class="pane">
          <h2>What was billed</h2>
          {top.length ? <ChartBox config={treatments} label="Treatments billed" /> : <p class="empty">No bills in this window.</p>}
        </section>
        <section class="pane">
          <h2>What is owed, by age</h2>
          <ChartBox config={ageing} label="Money owed by age" />
        </section>
      </div>
      <p class="hint">
        Since {a.all_time.since_display || "—"}: {a.all_time.earned.display} earned over {a.all_time.months} month{a.all_time.months === 1 ? "" : "s"},{" "}
        {a.all_time.per_month.display} a month. {a.collection_rate.note}
      </p>
    </div>
  );
}
