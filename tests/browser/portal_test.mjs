// The patient's own pages at phone size: the portal (visits, bills, asking for
// a time, a declined request's reason, Hindi) and paying a bill online through
// a stand-in for Razorpay Checkout whose callback carries a signature this test
// computes. The gateway's Orders API is a fake on 127.0.0.1.
//
//   node tests/browser/portal_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { createServer } from "node:http";
import { OWNER, api, clinicDay, run, signIn } from "./harness.mjs";

const KEY_ID = "rzp_test_BROWSER0001";
const KEY_SECRET = "browser-key-secret";
const WEBHOOK_SECRET = "browser-webhook-secret";
const PHONE = { width: 390, height: 844 };

// The gateway's Orders endpoint: one made-up order per call.
const orders = [];
const gateway = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    orders.push({ path: req.url, auth: req.headers.authorization, body: JSON.parse(body || "{}") });
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ id: `order_BROWSER${orders.length}`, status: "created" }));
  });
});
// Neither the gateway nor its connections keep the test running once the walk ends.
gateway.on("connection", (socket) => socket.unref());
await new Promise((ok) => gateway.listen(0, "127.0.0.1", ok));
gateway.unref();
const gatewayBase = `http://127.0.0.1:${gateway.address().port}`;

// Stands in for Razorpay's Checkout script: open() keeps the options so the
// test can answer as Checkout would, with the signature it computes itself.
const FAKE_CHECKOUT = `
  window.Razorpay = function (options) {
    this.open = function () { window.__checkout = options; document.body.dataset.checkout = "open"; };
  };`;

run(
  "portal",
  async ({ base, page, context, shot, step }) => {
    await context.route("https://checkout.razorpay.com/v1/checkout.js", (r) =>
      r.fulfill({ status: 200, contentType: "application/javascript", body: FAKE_CHECKOUT }),
    );
    // The sign-in answer carries the session token as `token`.
    const login = await api(base, "", "POST", "/auth/login", { email: OWNER.email, password: OWNER.password });
    const token = login.token;
    let patient, billId, portalUrl, payUrl, requestId;

    await step("staff prepare a patient, a visit and a bill", async () => {
      patient = await api(base, token, "POST", "/patients", {
        name: "Asha Verma",
        phone: "9876543210",
        email: "asha@example.test",
        address: "14 Residency Road",
        notes: "Prefers mornings",
      });
      await api(base, token, "POST", "/appointments", {
        patient_id: patient.id,
        starts_at: `${clinicDay(3)}T11:30:00`,
        treatment_slug: "root-canal-treatment",
      });
      const bill = await api(base, token, "POST", "/bills", {
        patient_id: patient.id,
        items: [{ label: "Root canal treatment", treatment_slug: "root-canal-treatment", unit_price: 4500 }],
      });
      billId = bill.id;
    });

    // The desk works at desktop size beside the patient's phone.
    const desk = await context.newPage();
    await desk.setViewportSize({ width: 1366, height: 900 });
    const sent = async (section) => {
      const box = desk.locator(`section[aria-label="${section}"]`);
      const wa = box.getByRole("link", { name: "Send on WhatsApp" });
      await wa.waitFor();
      assert.match(await wa.getAttribute("href"), /^https:\/\/wa\.me\/919876543210\?text=/);
      return (await box.locator(".notice .muted").innerText()).trim();
    };

    await step("the desk sends the patient's page link and a pay link from the console", async () => {
      await desk.goto(`${base}/console/`);
      await signIn(desk);
      await desk.getByRole("navigation", { name: "Screens" }).waitFor();
      await desk.goto(`${base}/console/#/patients?id=${patient.id}`);
      await desk.getByRole("button", { name: "Send page link" }).click();
      portalUrl = await sent("Patient's page");
      assert.match(portalUrl, /\/portal\/\?t=[A-Za-z0-9]{48}$/);
      await desk.getByText(/Link live until/).waitFor();
      await shot("00-console-page-link", desk);

      await desk.goto(`${base}/console/#/money?patient=${patient.id}&bill=${billId}`);
      await desk.getByText("No pay link sent yet.").waitFor();
      await desk.getByLabel("Amount (₹)").fill("2500");
      await desk.getByRole("button", { name: "Send pay link" }).click();
      payUrl = await sent("Online payment");
      assert.match(payUrl, /\/pay\/\?t=[A-Za-z0-9]{48}$/);
      await desk.getByText("Pay link for ₹2,500 is live, opened 0 times.").waitFor();
      await shot("00-console-pay-link", desk);
    });

    await step("the portal shows the patient's own visits and bills, nothing private", async () => {
      await page.goto(portalUrl);
      await page.getByRole("heading", { name: "Hello Asha" }).waitFor();
      await page.getByText("root canal treatment").first().waitFor();
      await page.getByText(`Bill ${billId}`).waitFor();
      await page.getByText("Due ₹4,500").waitFor();
      const text = await page.locator("main").innerText();
      for (const secret of ["9876543210", "asha@example.test", "Residency", "Prefers mornings", "Verma"])
        assert.ok(!text.includes(secret), `${secret} shown on the portal`);
      await shot("01-portal");
    });

    await step("the patient asks for a time and sees it waiting", async () => {
      await page.locator("#ask-day").selectOption({ index: 2 });
      await page.locator("#ask-time").selectOption("12:00");
      await page.locator("#ask-note").fill("Tooth hurts on the left");
      await page.getByRole("button", { name: "Send request" }).click();
      await page.getByText("this is a request, not a confirmed appointment").waitFor();
      await page.getByText("Waiting for the clinic").waitFor();
      await shot("02-portal-requested");
      const list = await api(base, token, "GET", "/booking-requests");
      assert.equal(list.pending, 1);
      requestId = list.items[0].id;
      assert.equal(list.items[0].requested_for, `${clinicDay(2)}T12:00:00`);
    });

    await step("the desk declines it from the requests screen with a reason", async () => {
      await desk.goto(`${base}/console/#/requests`);
      const card = desk.getByRole("article", { name: "Request from Asha Verma" });
      await card.getByText("“Tooth hurts on the left”").waitFor();
      await shot("02-console-requests", desk);
      await card.getByRole("button", { name: "Decline…" }).click();
      await card.getByLabel("Reason the patient will see").fill("The dentist is away that day. Please pick another.");
      await card.getByRole("button", { name: "Decline", exact: true }).click();
      await desk.getByText("No requests here.").waitFor();
      const list = await api(base, token, "GET", "/booking-requests?status=declined");
      assert.equal(list.items[0].id, requestId);
    });

    await step("a declined request shows the clinic's reason, in Hindi too", async () => {
      await page.reload();
      await page.getByText("The dentist is away that day. Please pick another.").waitFor();
      await page.getByRole("button", { name: "हिन्दी" }).click();
      await page.getByRole("heading", { name: "नमस्ते Asha" }).waitFor();
      await page.getByText("संभव नहीं").waitFor();
      await shot("03-portal-hindi");
      await page.getByRole("button", { name: "English" }).click();
    });

    await step("the patient pays the bill through Checkout and the bill is paid", async () => {
      await page.goto(payUrl);
      await page.getByRole("button", { name: "Pay ₹2,500" }).waitFor();
      await page.getByText(billId).waitFor();
      await shot("04-pay");
      assert.equal(orders.length, 1);
      assert.equal(orders[0].path, "/v1/orders");
      assert.equal(orders[0].auth, `Basic ${Buffer.from(`${KEY_ID}:${KEY_SECRET}`).toString("base64")}`);
      assert.deepEqual(orders[0].body.notes, { bill: billId, source: "vellumcrest-clinic" });
      assert.equal(orders[0].body.amount, 250000);

      await page.getByRole("button", { name: "Pay ₹2,500" }).click();
      await page.waitForFunction(() => document.body.dataset.checkout === "open");
      const options = await page.evaluate(() => ({
        key: window.__checkout.key,
        order_id: window.__checkout.order_id,
        amount: window.__checkout.amount,
      }));
      assert.deepEqual(options, { key: KEY_ID, order_id: "order_BROWSER1", amount: 250000 });
      const paymentId = "pay_BROWSER1";
      const signature = createHmac("sha256", KEY_SECRET).update(`${options.order_id}|${paymentId}`).digest("hex");
      await page.evaluate(
        ([order, payment, sig]) =>
          window.__checkout.handler({ razorpay_order_id: order, razorpay_payment_id: payment, razorpay_signature: sig }),
        [options.order_id, paymentId, signature],
      );
      await page.getByText(`Paid — ₹2,500 for bill ${billId}`).waitFor();
      await shot("05-paid");
      const bill = await api(base, token, "GET", `/bills/${billId}`);
      assert.equal(bill.amount_paid, 2500);
      assert.equal(bill.status, "partial");
      assert.equal(bill.payments[0].reference, "order_BROWSER1");
      const link = await api(base, token, "GET", `/bills/${billId}/pay-link`);
      assert.equal(link.status, "paid");
      await desk.goto(`${base}/console/#/money?patient=${patient.id}&bill=${billId}`);
      await desk.getByText(/^Paid online ₹2,500/).waitFor();
      await shot("05-console-paid-online", desk);
    });

    await step("dead links say so in plain words", async () => {
      const pay = new URL(payUrl);
      await page.goto(`${pay.origin}/pay/?t=NOTATOKEN0000000000000000000000000000000000000000`);
      await page.getByText("This payment link no longer works").waitFor();
      await shot("06-pay-dead");
      await api(base, token, "POST", `/portal-links/${patient.id}/revoke`, { reason: "Phone lost" });
      await page.goto(portalUrl);
      await page.getByText("This link no longer works").waitFor();
      await shot("07-portal-dead");
    });
  },
  {
    viewport: PHONE,
    env: {
      RAZORPAY_KEY_ID: KEY_ID,
      RAZORPAY_KEY_SECRET: KEY_SECRET,
      RAZORPAY_WEBHOOK_SECRET: WEBHOOK_SECRET,
      RAZORPAY_API_BASE: gatewayBase,
      CLINIC_PHONE: "9811100000",
      CLINIC_WHATSAPP: "9811100000",
      CLINIC_ADDRESS: "2 MG Road, Bengaluru",
    },
  },
);
