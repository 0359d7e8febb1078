// The patient's pay page. The link's token is its only credential; the page
// shows the bill's number and the amount fixed when the link was sent, and
// hands the payment to Razorpay Checkout. No amount is ever sent from here.
(function () {
  "use strict";
  var WORDS = {
    en: {
      title: "Pay your bill",
      loading: "Loading your bill…",
      hello: "Hello {name},",
      billNo: "Bill",
      issued: " of {date}",
      pay: "Pay {amount}",
      paying: "Opening the payment page…",
      safe: "You pay on Razorpay's secure page. The clinic never sees your card or UPI details.",
      paid: "Paid — {amount} for bill {bill}{on}. Thank you.",
      paidOn: " on {date}",
      keep: "You can close this page. The clinic has a record of your payment.",
      dead: "This payment link no longer works. It may have expired or been replaced by a newer one. " +
        "Please call the clinic and we will send you a new link.",
      off: "Online payment is not available at the clinic right now. You can pay at the clinic.",
      busy: "Too many tries from this phone. Please wait a few minutes and try again.",
      noCheckout: "The payment page did not load. Check your internet and try again.",
      offline: "We could not reach the clinic. Check your internet and try again.",
      failed: "That did not work. Please call the clinic.",
      questions: "Questions about this bill?",
      call: "Call the clinic",
      whatsapp: "WhatsApp",
      other: "हिन्दी"
    },
    hi: {
      title: "अपना बिल चुकाएँ",
      loading: "आपका बिल खुल रहा है…",
      hello: "नमस्ते {name},",
      billNo: "बिल",
      issued: " ({date})",
      pay: "{amount} चुकाएँ",
      paying: "भुगतान पेज खुल रहा है…",
      safe: "आप Razorpay के सुरक्षित पेज पर भुगतान करते हैं। क्लिनिक आपका कार्ड या UPI विवरण नहीं देखता।",
      paid: "भुगतान हो गया — बिल {bill} के लिए {amount}{on}। धन्यवाद।",
      paidOn: " ({date})",
      keep: "अब आप यह पेज बंद कर सकते हैं। क्लिनिक के पास आपके भुगतान का रिकॉर्ड है।",
      dead: "यह भुगतान लिंक अब काम नहीं करता। शायद इसकी अवधि खत्म हो गई है या नया लिंक भेजा गया है। " +
        "कृपया क्लिनिक को कॉल करें, हम नया लिंक भेज देंगे।",
      off: "अभी क्लिनिक में ऑनलाइन भुगतान उपलब्ध नहीं है। आप क्लिनिक पर भुगतान कर सकते हैं।",
      busy: "इस फ़ोन से बहुत बार कोशिश हुई है। कुछ मिनट रुककर फिर कोशिश करें।",
      noCheckout: "भुगतान पेज नहीं खुला। इंटरनेट देखकर फिर से कोशिश करें।",
      offline: "क्लिनिक से संपर्क नहीं हो पाया। इंटरनेट देखकर फिर से कोशिश करें।",
      failed: "यह नहीं हो पाया। कृपया क्लिनिक को कॉल करें।",
      questions: "इस बिल के बारे में कोई सवाल?",
      call: "क्लिनिक को कॉल करें",
      whatsapp: "WhatsApp",
      other: "English"
    }
  };
  var page = window.patientPage(WORDS);
  var chosenLang = page.asked;
  var lang = page.lang;
  var t = function (key) { return WORDS[lang][key]; };
  var fill = page.fill;
  var el = page.el;
  var call = page.call;
  var token = page.token;
  var bill = null; // the public read's answer
  var saying = "";
  var detail = ""; // the clinic's own sentence, shown as it is in English

  function say(key) {
    saying = key;
    var text = key ? t(key) : "";
    if (key && detail && lang === "en") text = detail;
    el("status").textContent = text;
    el("status").hidden = !text;
    el("status").className = key && key !== "loading" ? "problem" : "status";
  }
  function problem(text) { el("error").textContent = text; el("error").hidden = !text; }


  function showClinic(clinic) {
    if (!clinic || !clinic.name) return;
    el("clinic-name").textContent = clinic.name;
    el("card-name").textContent = clinic.name;
    el("clinic-card").hidden = !clinic.phone && !clinic.whatsapp;
    el("call").hidden = !clinic.phone;
    if (clinic.phone) el("call").href = "tel:" + clinic.phone.replace(/[^\d+]/g, "");
    var wa = (clinic.whatsapp || "").replace(/\D/g, "");
    if (wa.length === 10) wa = "91" + wa;
    el("whatsapp").hidden = !wa;
    if (wa) el("whatsapp").href = "https://wa.me/" + wa;
  }

  function showPaid(answer) {
    el("bill").hidden = true;
    say("");
    el("paid-text").textContent = fill(t("paid"), {
      amount: answer.amount_display, bill: answer.bill_id,
      on: answer.paid_on ? fill(t("paidOn"), { date: answer.paid_on }) : ""
    });
    el("paid").hidden = false;
  }

  function draw() {
    page.translate(lang);
    document.title = t("title");
    say(saying);
    if (!bill) return;
    if (bill.state === "paid") return showPaid(bill);
    el("greeting").textContent = bill.greeting_name ? fill(t("hello"), { name: bill.greeting_name }) : "";
    el("bill-id").textContent = bill.bill_id;
    el("issued").textContent = bill.issued_on ? fill(t("issued"), { date: bill.issued_on }) : "";
    el("amount").textContent = bill.amount_display;
    el("pay").textContent = fill(t("pay"), { amount: bill.amount_display });
  }

  function finish(result) {
    el("pay").disabled = true;
    problem("");
    call("POST", "/public/pay/" + encodeURIComponent(token) + "/callback", {
      razorpay_order_id: result.razorpay_order_id || "",
      razorpay_payment_id: result.razorpay_payment_id || "",
      razorpay_signature: result.razorpay_signature || ""
    }).then(function (r) {
      if (r.ok) { bill = r.body; return draw(); }
      if (r.status === 404) { bill = null; el("bill").hidden = true; return say("dead"); }
      problem(r.body && typeof r.body.detail === "string" ? r.body.detail : t("failed"));
    }).catch(function () { problem(t("offline")); })
      .then(function () { el("pay").disabled = false; });
  }

  el("pay").addEventListener("click", function () {
    if (!bill || bill.state !== "pending") return;
    if (typeof window.Razorpay !== "function") return problem(t("noCheckout"));
    problem("");
    var checkout = new window.Razorpay({
      key: bill.key_id,
      order_id: bill.order_id,
      amount: bill.amount_paise,
      currency: "INR",
      name: bill.clinic && bill.clinic.name ? bill.clinic.name : "",
      description: t("billNo") + " " + bill.bill_id,
      handler: finish,
      theme: { color: "#0f6e6e" }
    });
    checkout.open();
  });

  page.onSwitch(function () { return lang; }, function (next) {
    lang = next;
    draw();
  });

  draw();
  if (!token) { say("dead"); return; }
  say("loading");
  call("GET", "/public/pay/" + encodeURIComponent(token)).then(function (r) {
    if (r.body && r.body.clinic) showClinic(r.body.clinic);
    if (!r.ok) {
      detail = r.status === 502 && r.body && typeof r.body.detail === "string" ? r.body.detail : "";
      return say(r.status === 404 ? "dead" : r.status === 503 ? "off" : r.status === 429 ? "busy" : "failed");
    }
    bill = r.body;
    if (!chosenLang && bill.lang === "hi") lang = "hi";
    say("");
    el("bill").hidden = bill.state !== "pending";
    draw();
  }).catch(function () { say("offline"); });
})();
