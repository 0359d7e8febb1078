// The front desk on a clinic-sized day: 300 patients, 79 visits on one day
// in 3 chairs, driven on a desktop screen, a tablet and a phone. Each screen
// the day found misleading is checked for what it must show (and never show),
// with screenshots to look at.
import assert from "node:assert/strict";
import { OWNER, api, clinicDay, expectAccessible, run, signIn } from "./harness.mjs";

const TABLET = { width: 820, height: 1180 };
const PHONE = { width: 390, height: 844 };
const FIRST = ["Asha", "Ravi", "Meena", "Arjun", "Kavya", "Rohan", "Priya", "Vikram", "Sneha", "Imran", "Lakshmi", "Farah"];
const LAST = ["Verma", "Kumar", "Iyer", "Reddy", "Shah", "Nair", "Khan", "Das", "Menon", "Joshi"];
const HINDI = ["सीता देवी", "रामप्रसाद शर्मा", "गीता कुमारी", "मोहन लाल"];

const hhmm = (m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;

run(
  "front_desk",
  async ({ base, page, context, shot, step }) => {
    const token = await (async () => {
      const r = await api(base, "", "POST", "/auth/login", { email: OWNER.email, password: OWNER.password });
      return r.token;
    })();
    const call = (method, path, body, expect) => api(base, token, method, path, body, expect);
    const day = clinicDay(1); // tomorrow: nothing on it is in the past
    const patients = [];
    const visits = [];
    let gap = null; // a quarter hour left free between two visits in chair 1

    await step("a clinic-sized day is seeded through the API", async () => {
      for (let i = 0; i < 300; i++) {
        const hindi = i % 25 === 3;
        const name = hindi ? `${HINDI[i % HINDI.length]} ${i}` : `${FIRST[i % FIRST.length]} ${LAST[Math.floor(i / 12) % LAST.length]} ${i}`;
        patients.push(
          await call("POST", "/patients", {
            name,
            phone: String(9000000000 + i),
            lang_pref: hindi ? "hi" : "en",
            consent_to_contact: true,
            marketing_opt_in: i % 2 === 0,
          }),
        );
      }
      // Mostly quarter-hour visits, a gap now and then, 79 in all.
      const lengths = [15, 15, 30, 15, 15, 15, 30];
      let n = 0;
      for (let chair = 1; chair <= 3 && n < 79; chair++) {
        let t = 11 * 60;
        for (let k = 0; n < 79; k++) {
          const length = lengths[k % lengths.length];
          if (t + length > 21 * 60) break;
          const p = patients[(n * 7) % 300];
          visits.push(
            await call("POST", "/appointments", {
              patient_id: p.id,
              starts_at: `${day}T${hhmm(t)}:00`,
              duration_min: length,
              chair,
            }),
          );
          n++;
          t += length;
          if (k % 7 === 6) {
            if (chair === 1 && !gap) gap = t;
            t += 15;
          }
        }
      }
      assert.equal(visits.length, 79);
      assert.ok(gap, "no gap was left");
      // A bill still to be paid, for the money screen.
      const bill = await call("POST", "/bills", {
        patient_id: patients[1].id,
        items: [{ label: "Root canal, first sitting", unit_price: 4500 }],
      });
      await call("POST", `/bills/${bill.id}/payments`, { amount: 1500, method: "upi" });
    });

    const nameOf = (id) => patients.find((p) => p.id === id).name;

    await step("sign in; the day draws from its data", async () => {
      await page.goto(`${base}/console/`);
      await signIn(page);
      await page.getByRole("navigation", { name: "Screens" }).waitFor();
      // When the grid appears, against when the day's visits arrived.
      await page.evaluate(() => {
        new MutationObserver((_, obs) => {
          if (document.querySelector(".daygrid .visit")) {
            window.__gridAt = performance.now();
            obs.disconnect();
          }
        }).observe(document.body, { childList: true, subtree: true });
      });
      await page.goto(`${base}/console/#/diary?day=${day}`);
      await page.locator(".daygrid .visit").first().waitFor();
      const drawn = await page.evaluate(() => {
        const loads = performance
          .getEntriesByType("resource")
          .filter((e) => e.name.includes("/appointments?date_from="));
        return window.__gridAt - loads.at(-1).responseEnd;
      });
      console.log(`diary of 79 visits drawn ${drawn.toFixed(0)} ms after its data arrived`);
      assert.equal(await page.locator(".daygrid .visit").count(), 79);
      await shot("01-diary-desktop");
      await expectAccessible(page, "the diary");
    });

    await step("another day's grid never shows under a new heading", async () => {
      const next = clinicDay(2);
      let release;
      const held = new Promise((r) => (release = r));
      await page.route(/\/appointments\?date_from=/, async (r) => {
        if (!r.request().url().includes(next)) return r.continue();
        await held;
        await r.fulfill({ status: 503, contentType: "application/json", body: '{"detail":"The clinic\'s database cannot be reached right now."}' });
      });
      await page.getByRole("button", { name: "Next day" }).click();
      await page.getByRole("status").filter({ hasText: "Loading the visits of" }).waitFor();
      assert.equal(await page.locator(".daygrid").count(), 0, "the old day's grid is shown while the next loads");
      await shot("02-diary-loading");
      release();
      await page.locator(".diary-pane").getByRole("alert").filter({ hasText: "cannot be reached" }).waitFor();
      assert.equal(await page.locator(".daygrid").count(), 0, "the old day's grid is shown after the next failed");
      await shot("03-diary-failed");
      await page.unroute(/\/appointments\?date_from=/);
      await page.getByRole("button", { name: "Try again" }).click();
      await page.locator(".daygrid").waitFor();
      assert.equal(await page.locator(".daygrid .visit").count(), 0);
      await page.getByRole("button", { name: "Previous day" }).click();
      await page.locator(".daygrid .visit").first().waitFor();
    });

    await step("quarter-hour visits and Devanagari names fit; free slots show", async () => {
      const clipped = await page.evaluate(() =>
        [...document.querySelectorAll(".daygrid .visit")]
          .filter((v) => {
            const box = v.getBoundingClientRect();
            return [...v.querySelectorAll("strong")].some((s) => {
              const r = s.getBoundingClientRect();
              return r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
            });
          })
          .map((v) => v.textContent),
      );
      assert.deepEqual(clipped, [], "names cut through by their visit's edge");
      assert.ok((await page.locator(".visit.short").count()) > 40);
      const hindi = page.locator(".visit.short", { hasText: /[\u0900-\u097F]/ }).first();
      await hindi.waitFor();
      // A free slot is visible without a pointer over it.
      const slot = page.getByRole("button", { name: `Book: chair 1 at ${clockOf(gap)}` });
      const colour = await slot.locator("span").evaluate((s) => getComputedStyle(s).color);
      assert.notEqual(colour, "rgba(0, 0, 0, 0)");
      assert.equal(await slot.innerText(), "+");
    });

    await step("booking in a quarter-hour gap: treatments listed, length that fits", async () => {
      await page.getByRole("button", { name: `Book: chair 1 at ${clockOf(gap)}` }).click();
      const form = page.locator(".side-pane form");
      await form.getByRole("heading", { name: "Book a visit" }).waitFor();
      const treatments = await form.getByLabel("Treatment").locator("option").allInnerTexts();
      assert.ok(treatments.length > 10, `treatments offered: ${treatments}`);
      assert.ok(treatments.includes("Root Canal Treatment") || treatments.some((t) => /root canal/i.test(t)), treatments.join());
      assert.equal(await form.getByLabel("Length").inputValue(), "15");
      await form.getByText("15 min free here").waitFor();
      // A clash names the patient beside the visit's code.
      await form.getByLabel("Patient").fill("Farah");
      await form.getByRole("button", { name: /Farah/ }).first().click();
      await form.getByLabel("Length").selectOption("30");
      await form.getByRole("button", { name: "Book", exact: true }).click();
      const refusal = form.getByRole("alert");
      await refusal.waitFor();
      const text = await refusal.innerText();
      const taken = visits.find((v) => v.starts_at === `${day}T${hhmm(gap + 15)}:00` && v.chair === 1);
      assert.match(text, new RegExp(`Chair 1 is taken by ${taken.id} at .*${taken.id} is ${nameOf(taken.patient_id)}'s visit\\.`));
      await shot("05-diary-book-refused");
      await expectAccessible(page, "the booking form with a refusal");
      await form.getByLabel("Length").selectOption("15");
      await form.getByRole("button", { name: "Book", exact: true }).click();
      await page.getByRole("heading", { name: "Booked" }).waitFor();
      await page.getByRole("button", { name: "Done" }).click();
      await page.keyboard.press("Escape");
      await page.locator(".side-pane").getByText("Click a free slot to book").waitFor();
    });

    await step("keyboard: arrows in the grid, Esc, /, n, b", async () => {
      assert.equal(await page.locator('.daygrid [tabindex="0"]').count(), 1, "the grid is one stop for Tab");
      await page.locator('.daygrid .visit[data-chair="1"]').first().focus();
      const at = () => page.evaluate(() => [document.activeElement.dataset.row, document.activeElement.dataset.chair].join(","));
      const start = await at();
      await page.keyboard.press("ArrowRight");
      const right = await at();
      assert.equal(right.split(",")[1], String(Number(start.split(",")[1]) + 1));
      await page.keyboard.press("ArrowDown");
      assert.notEqual(await at(), right);
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("Enter");
      await page.locator(".side-pane h2").first().waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".side-pane").getByText("Click a free slot to book").waitFor();

      await page.locator("body").click({ position: { x: 5, y: 300 } });
      await page.keyboard.press("/");
      await page.waitForURL(/#\/patients/);
      const search = page.getByRole("searchbox", { name: "Search patients" });
      await search.waitFor();
      await search.fill("Imran");
      await page.getByRole("link", { name: /Imran/ }).first().waitFor();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const focused = await page.evaluate(() => document.activeElement.textContent);
      assert.match(focused, /Imran/);
      await page.keyboard.press("Enter");
      await page.waitForURL(/id=PAT-/);
      await page.locator(".detail-pane h2").waitFor();
      const chosen = await page.locator(".detail-pane h2").first().innerText();
      const record = page.url();
      await page.keyboard.press("Escape");
      await page.waitForURL((u) => !/id=PAT-/.test(u.hash));
      await page.goto(record);
      await page.locator(".detail-pane h2", { hasText: chosen }).waitFor();
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("b");
      await page.waitForURL(/#\/diary/);
      await page.locator(".side-pane").getByRole("heading", { name: "Book a visit" }).waitFor();
      await page.locator(".side-pane").getByText(chosen).waitFor();
      await page.keyboard.press("Escape");
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("n");
      await page.getByLabel("Full name").waitFor();
      await shot("06-keyboard-new-patient");
      await expectAccessible(page, "the new patient form");
    });

    await step("today's messages: filters, search, groups, a reason to skip", async () => {
      await page.getByRole("link", { name: "Messages" }).click();
      await page.getByText(/\d+ of \d+ messages today/).waitFor();
      const total = Number((await page.getByText(/\d+ of \d+ messages today/).innerText()).match(/of (\d+)/)[1]);
      assert.ok(total >= 79, `only ${total} messages`);
      assert.ok((await page.locator(".message-card").count()) <= 40, "every card drawn at once");
      await shot("07-messages");
      await page.getByLabel("Kind").selectOption("appointment_confirm");
      const confirmations = await page.locator(".message-card").count();
      assert.ok(confirmations > 0);
      for (const kind of await page.locator(".message-card .kind").allInnerTexts()) assert.equal(kind, "Appointment confirm");
      const who = nameOf(visits[5].patient_id);
      await page.getByRole("searchbox", { name: "Search" }).fill(who);
      await page.getByText(/^[1-3] of \d+ messages today/).waitFor();
      for (const name of await page.locator(".message-card header strong").allInnerTexts()) assert.equal(name, who);
      await page.getByRole("searchbox", { name: "Search" }).fill("");
      await page.getByLabel("Kind").selectOption("");
      await page.getByLabel("Group by visit").check();
      await page.locator(".message-group h2", { hasText: " · visit " }).first().waitFor();
      await shot("08-messages-grouped");
      await expectAccessible(page, "today's messages");
      const card = page.locator(".message-card").first();
      await card.getByRole("button", { name: "Skip…" }).click();
      const skip = card.getByRole("button", { name: "Skip this message" });
      assert.equal(await skip.isDisabled(), true, "a message skipped without a reason");
      await card.getByLabel("Why skip it?").fill("Spoke on the phone");
      assert.equal(await skip.isDisabled(), false);
      await page.keyboard.press("Escape");
      await card.getByLabel("Why skip it?").waitFor({ state: "detached" });
    });

    await step("compose: placeholders filled, no marketing to who did not opt in", async () => {
      await page.getByRole("button", { name: "Write a message" }).click();
      const form = page.locator("form.boxed");
      const noOptIn = patients[1]; // odd: no marketing
      await form.getByLabel("Patient").fill(noOptIn.phone);
      await form.getByRole("button", { name: new RegExp(`^${noOptIn.name} `) }).click();
      await form.getByLabel("Template").waitFor();
      const offered = await form.getByLabel("Template").locator("option").allInnerTexts();
      assert.ok(!offered.some((t) => /marketing/.test(t)), `marketing offered: ${offered}`);
      await form.getByText(/promotional templates? (is|are) not offered/).waitFor();
      await form.getByLabel("Template").selectOption("recall_due");
      await form.getByLabel("Reason").fill("a check-up");
      const preview = form.locator(".preview");
      await preview.filter({ hasText: "a check-up" }).waitFor();
      const text = await preview.innerText();
      assert.ok(!text.includes("{"), `placeholders left: ${text}`);
      assert.match(text, new RegExp(noOptIn.name.split(" ")[0]));
      await shot("09-compose-preview");
      await expectAccessible(page, "the composer");
      await page.keyboard.press("Escape");
    });

    await step("still to be paid names the patient and the total", async () => {
      await page.getByRole("link", { name: "Bills & payments" }).click();
      const table = page.locator(".detail-pane table");
      await table.getByRole("link", { name: patients[1].name }).waitFor();
      await page.locator(".total-line", { hasText: "₹3,000" }).waitFor();
      await shot("10-money-owing");
      await expectAccessible(page, "still to be paid");
    });

    await step("a second tab shares the session", async () => {
      const second = await context.newPage();
      await second.goto(`${base}/console/#/patients`);
      await second.getByRole("navigation", { name: "Screens" }).waitFor();
      assert.equal(await second.getByLabel("Password").count(), 0);
      await second.close();
    });

    await step("an expired session keeps what was typed", async () => {
      await page.goto(`${base}/console/#/patients?new=1`);
      await page.getByLabel("Full name").fill("Nirmala Typed");
      await page.getByLabel("Mobile number").fill("9123400000");
      // The session ends (a token the server no longer takes).
      await page.evaluate(() => sessionStorage.setItem("vc.token", "expired.token.value"));
      await page.getByRole("button", { name: "Register patient" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("E-mail").waitFor();
      await shot("11-session-expired");
      await expectAccessible(page, "sign-in over an expired session");
      await signIn(dialog);
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.getByLabel("Full name").inputValue(), "Nirmala Typed");
      await page.getByRole("button", { name: "Register patient" }).click();
      await page.getByRole("heading", { name: "Nirmala Typed" }).waitFor();
    });

    await step("a tablet: 44 px targets, a tapped result opens in view", async () => {
      const tab = await context.newPage();
      await tab.setViewportSize(TABLET);
      await tab.goto(`${base}/console/#/diary?day=${day}`);
      await tab.locator(".daygrid .visit").first().waitFor();
      const small = await tab.evaluate(() =>
        [...document.querySelectorAll("main button, main a.button, main select, header nav a")]
          .filter((b) => b.offsetParent && !b.closest(".daygrid"))
          .map((b) => [b.textContent.trim() || b.getAttribute("aria-label"), b.getBoundingClientRect().height])
          .filter(([, h]) => h < 43.5),
      );
      assert.deepEqual(small, [], "touch targets under 44 px");
      const slotHeight = await tab.locator(".daygrid .slot").first().evaluate((b) => b.getBoundingClientRect().height);
      assert.ok(slotHeight >= 43.5, `a slot is ${slotHeight} px high`);
      await shot("12-diary-tablet", tab);
      await expectAccessible(tab, "the diary on a tablet");
      await tab.goto(`${base}/console/#/patients`);
      await tab.getByRole("searchbox", { name: "Search patients" }).fill("Kavya");
      const result = tab.getByRole("link", { name: /Kavya/ }).first();
      await result.click();
      const head = tab.locator(".detail-pane h2").first();
      await head.waitFor();
      const box = await head.boundingBox();
      assert.ok(box.y >= 0 && box.y < TABLET.height, `the record opened at ${box.y} px`);
      await shot("13-patient-tablet", tab);
      await expectAccessible(tab, "a patient on a tablet");
      await tab.close();
    });

    await step("a phone: all three chairs in view", async () => {
      const phone = await context.newPage();
      await phone.setViewportSize(PHONE);
      await phone.goto(`${base}/console/#/diary?day=${day}`);
      await phone.locator(".daygrid .visit").first().waitFor();
      const third = await phone.locator(".chairhead", { hasText: "Chair 3" }).boundingBox();
      assert.ok(third.x + third.width <= PHONE.width, `chair 3 ends at ${third.x + third.width} px`);
      const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= PHONE.width, `the page is ${wide} px wide on a ${PHONE.width} px phone`);
      await shot("14-diary-phone", phone);
      await expectAccessible(phone, "the diary on a phone");
      await phone.close();
    });

    await step("the reschedule page: only free times, in Hindi, the clinic named", async () => {
      const today = await call("GET", "/messages/today?status=all");
      const sent = today.items.find(
        (m) => m.template_slug === "appointment_confirm" && m.lang_used === "hi" && /\/reschedule\/\?t=/.test(m.rendered),
      );
      assert.ok(sent, "no Hindi confirmation with a link");
      const link = sent.rendered.match(/https?:\/\/\S+\/reschedule\/\?t=[A-Za-z0-9]+/)[0];
      const moving = visits.find((v) => v.id === sent.visit.id);
      // The quarter hours at which every chair is taken for this visit's length.
      const start = (v) => Number(v.starts_at.slice(11, 13)) * 60 + Number(v.starts_at.slice(14, 16));
      const full = new Set();
      for (let m = 11 * 60; m + moving.duration_min <= 21 * 60; m += 15) {
        const busy = new Set(
          visits
            .filter((v) => v.id !== moving.id && start(v) < m + moving.duration_min && m < start(v) + v.duration_min)
            .map((v) => v.chair),
        );
        if (busy.size === 3) full.add(hhmm(m));
      }
      assert.ok(full.size > 10, "the day is not full anywhere");
      const phone = await context.newPage();
      await phone.setViewportSize(PHONE);
      await phone.goto(link);
      await phone.getByRole("heading", { name: "अपॉइंटमेंट का समय बदलें" }).waitFor();
      await phone.locator(".clinic", { hasText: "Smile Dental Care" }).waitFor();
      await phone.locator(`#days button[data-day="${day}"]`).click();
      await phone.locator("#times button").first().waitFor();
      const offered = await phone.locator("#times button").evaluateAll((bs) => bs.map((b) => b.dataset.stamp.slice(11, 16)));
      const wrong = offered.filter((t) => full.has(t));
      assert.deepEqual(wrong, [], "full times offered");
      await shot("15-reschedule-times", phone);
      await phone.locator("#times button").last().click();
      const confirm = phone.locator("#move");
      await phone.waitForTimeout(400); // the smooth scroll
      const box = await confirm.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= PHONE.height, `the confirm button is at ${box.y} px`);
      await shot("16-reschedule-confirm-in-view", phone);
      await expectAccessible(phone, "the reschedule page");
      await phone.close();
    });

    function clockOf(m) {
      const h = Math.floor(m / 60);
      return `${h % 12 || 12}:${String(m % 60).padStart(2, "0")} ${h < 12 ? "am" : "pm"}`;
    }
  },
  { env: { CLINIC_CHAIRS: "3" } },
);
