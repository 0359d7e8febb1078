import type { Appointment, DiaryConfig } from "../types";
import { PrintPanel } from "./PrintPanel";
import { dayListHtml, letterhead } from "./sheets";

// The day's visits on paper, for the chairs and the desk.
export function DayListPrint(props: { day: string; visits: Appointment[]; config: DiaryConfig }) {
  return (
    <details class="day-print">
      <summary>Print the day list</summary>
      <PrintPanel
        what="day list"
        build={async (paper) =>
          dayListHtml(
            props.day,
            props.visits,
            Object.fromEntries(props.config.dentists.map((d) => [d.id, d.name])),
            await letterhead(),
            paper,
          )
        }
      />
    </details>
  );
}
