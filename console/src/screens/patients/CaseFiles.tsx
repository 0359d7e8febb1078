import { useEffect, useRef, useState } from "preact/hooks";
import { blobUrl, get, post, qs, upload } from "../../api";
import { longDay } from "../../format";
import { Empty, ErrorBox, Field, Loading, bind, useAction, useLoad } from "../../ui";

type Stage = { key: string; label: string };
export type CaseFile = {
  id: string;
  stage: string;
  stage_label: string;
  description: string;
  tooth_numbers: number[];
  taken_on: string | null;
  taken_on_display: string;
  mime: string;
  byte_size: number;
  original_name: string;
  notes: string;
  removed: boolean;
  removed_at: string | null;
  remove_reason: string;
  url: string;
};

// The image behind the bearer token, as an object URL while shown.
function useImage(url: string) {
  const [src, setSrc] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    if (!url) return;
    let live = true;
    let made = "";
    blobUrl(url).then(
      (u) => {
        made = u;
        if (live) setSrc(u);
        else URL.revokeObjectURL(u);
      },
      (e: Error) => live && setError(e.message),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  return { src, error };
}

function Thumb(props: { file: CaseFile; onOpen: () => void }) {
  const img = useImage(props.file.url);
  const f = props.file;
  return (
    <li class="thumb">
      <button type="button" onClick={props.onOpen} aria-label={`View ${f.stage_label} ${f.taken_on_display}`}>
        {img.src ? <img src={img.src} alt={f.description || f.stage_label} /> : <span class="thumb-wait">…</span>}
      </button>
      <span class="thumb-caption">
        <strong>{f.stage_label}</strong> · {f.taken_on_display}
        {f.tooth_numbers.length > 0 && <> · teeth {f.tooth_numbers.join(", ")}</>}
      </span>
      {f.description && <span class="hint">{f.description}</span>}
    </li>
  );
}

function Viewer(props: { file: CaseFile; onClose: () => void; onRemoved: () => void }) {
  const img = useImage(props.file.url);
  const [reason, setReason] = useState("");
  const [removing, setRemoving] = useState(false);
  const action = useAction();
  const f = props.file;
  const download = async () => {
    const u = await blobUrl(`${f.url}${qs({ download: true })}`);
    const a = document.createElement("a");
    a.href = u;
    a.download = f.original_name || `${f.id}.${f.mime === "image/png" ? "png" : "jpg"}`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(u), 1000);
  };
  return (
    <div class="viewer" role="dialog" aria-modal="true" aria-label="Case file">
      <div class="viewer-box">
        <div class="pane-head">
          <h3>
            {f.stage_label} · {f.taken_on_display}
          </h3>
          <div class="actions">
            <button type="button" onClick={download}>
              Download
            </button>
            <button type="button" onClick={() => setRemoving(true)}>
              Remove…
            </button>
            <button type="button" onClick={props.onClose}>
              Close
            </button>
          </div>
        </div>
        <ErrorBox message={img.error} />
        {img.src && <img class="viewer-image" src={img.src} alt={f.description || f.stage_label} />}
        {(f.description || f.notes) && (
          <p>
            {f.description}
            {f.notes && <span class="hint"> {f.notes}</span>}
          </p>
        )}
        {removing && (
          <form
            class="inline-form"
            onSubmit={async (e) => {
              e.preventDefault();
              const done = await action.run(() => post(`/case-files/${f.id}/remove`, { reason }));
              if (done) props.onRemoved();
            }}
          >
            <Field label="Why is it being removed?" hint="The image is deleted; the record that it existed stays.">
              <input {...bind(reason, setReason)} required minLength={3} maxLength={300} />
            </Field>
            <ErrorBox message={action.error} />
            <button type="submit" class="danger" disabled={action.busy}>
              Remove image
            </button>
          </form>
        )}
      </div>
    </div>
  );
}

export function CaseFiles(props: { patientId: string; anonymised: boolean }) {
  const list = useLoad(
    () =>
      get<{ items: CaseFile[]; stages: Stage[] }>(
        `/patients/${props.patientId}/case-files${qs({ include_removed: true })}`,
      ),
    [props.patientId],
  );
  const [stage, setStage] = useState("preop");
  const [description, setDescription] = useState("");
  const [takenOn, setTakenOn] = useState("");
  const [teeth, setTeeth] = useState("");
  const [open, setOpen] = useState<CaseFile | null>(null);
  const [dragging, setDragging] = useState(false);
  const [filed, setFiled] = useState("");
  const action = useAction();
  const input = useRef<HTMLInputElement>(null);

  const send = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    setFiled("");
    for (const file of Array.from(files)) {
      const form = new FormData();
      form.append("stage", stage);
      form.append("description", description);
      form.append("taken_on", takenOn);
      form.append("tooth_numbers", teeth);
      form.append("file", file, file.name);
      const done = await action.run(() => upload<CaseFile>(`/patients/${props.patientId}/case-files`, form));
      if (!done) break;
      setFiled(`${file.name} filed as ${done.stage_label}.`);
    }
    if (input.current) input.current.value = "";
    list.reload();
  };

  const live = (list.data?.items ?? []).filter((f) => !f.removed);
  const removed = (list.data?.items ?? []).filter((f) => f.removed);
  return (
    <section class="case-files" aria-label="Case files">
      <h3>Radiographs and photographs</h3>
      {!props.anonymised && (
        <div
          class={dragging ? "dropzone dragging" : "dropzone"}
          onDragOver={(e) => {
            e.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDragging(false);
            send(e.dataTransfer?.files ?? null);
          }}
        >
          <div class="inline-form">
            <Field label="Stage">
              <select {...bind(stage, setStage, "change")}>
                {(list.data?.stages ?? []).map((s) => (
                  <option key={s.key} value={s.key}>
                    {s.label}
                  </option>
                ))}
              </select>
            </Field>
            <Field label="Description" hint={stage === "other" ? "Needed for 'Other'" : undefined}>
              <input {...bind(description, setDescription)} maxLength={200} />
            </Field>
            <Field label="Taken on" hint="Blank: today, or the visit's day">
              <input type="date" {...bind(takenOn, setTakenOn)} />
            </Field>
            <Field label="Teeth" hint="e.g. 11, 21">
              <input {...bind(teeth, setTeeth)} />
            </Field>
          </div>
          <p>
            Drop JPEG or PNG films here, or{" "}
            <label class="file-pick">
              <input
                ref={input}
                type="file"
                accept="image/jpeg,image/png"
                capture="environment"
                multiple
                aria-label="Choose images or take a photo"
                onChange={(e) => send((e.target as HTMLInputElement).files)}
              />
              <span>choose files / take a photo</span>
            </label>
            .
          </p>
          {action.busy && <p class="hint">Uploading…</p>}
          <ErrorBox message={action.error} />
          {filed && <p role="status">{filed}</p>}
        </div>
      )}
      {list.loading && !list.data && <Loading what="case files" />}
      <ErrorBox message={list.error} onRetry={list.reload} />
      {list.data && live.length === 0 && <Empty>No images filed.</Empty>}
      {live.length > 0 && (
        <ul class="thumbs">
          {live.map((f) => (
            <Thumb key={f.id} file={f} onOpen={() => setOpen(f)} />
          ))}
        </ul>
      )}
      {removed.length > 0 && (
        <details>
          <summary>{removed.length} removed</summary>
          <ul class="removed-files">
            {removed.map((f) => (
              <li key={f.id}>
                <s>
                  {f.stage_label} · {f.taken_on_display}
                </s>{" "}
                <span class="hint">
                  removed {f.removed_at ? longDay(f.removed_at.slice(0, 10)) : ""}: {f.remove_reason}
                </span>
              </li>
            ))}
          </ul>
        </details>
      )}
      {open && (
        <Viewer
          file={open}
          onClose={() => setOpen(null)}
          onRemoved={() => {
            setOpen(null);
            list.reload();
          }}
        />
      )}
    </section>
  );
}
