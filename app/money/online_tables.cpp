/*
 * Declares the two tables of online payment, each built once as a function-local static on its
 * first call. payment_links keeps one row per issued link: a unique token, the amount in paise,
 * the status, and the empty-string defaults for the gateway ids that the link code tests against.
 * payment_events keeps every gateway message, accepted or refused. A partial unique index lets
 * only one accepted event exist per source and gateway payment, and credit_payment turns a clash
 * on that index into a duplicate answer.
 */
#include "app/money/online_tables.h"

#include "app/core/record.h"

namespace vc::money {

using namespace db;

const Table& payment_links_table() {
  // The empty default of razorpay_order_id is what keep_order_id's conditional update and
  // link_by_order's empty check depend on. The (bill_id, status) index serves revoke_pending's
  // lookup of a bill's pending links.
  static const Table t{.name = "payment_links",
                       .id_prefix = "PYL",
                       .columns = {col::str("id").primary(),
                                   col::str("clinic_id").not_null().indexed(),
                                   col::str("bill_id").not_null().indexed(),
                                   col::str("patient_id").not_null().indexed(),
                                   col::str("token").not_null().unique().indexed(),
                                   col::integer("amount_paise").not_null(),
                                   col::str("status").def(LINK_PENDING).indexed(),
                                   col::str("razorpay_order_id").def("").indexed(),
                                   col::str("razorpay_payment_id").def(""),
                                   col::str("payment_id").def(""),
                                   col::datetime("issued_at").now(),
                                   col::str("issued_by").def(""),
                                   col::datetime("expires_at").not_null(),
                                   col::datetime("revoked_at"),
                                   col::str("revoked_by").def(""),
                                   col::str("revoke_reason").def(""),
                                   col::datetime("paid_at"),
                                   col::integer("view_count").def(val(0)),
                                   col::datetime("first_seen_at"),
                                   col::datetime("last_seen_at")},
                       .indexes = {{"ix_paylink_clinic_status", {"clinic_id", "status"}, false, ""},
                                   {"ix_paylink_bill", {"bill_id", "status"}, false, ""}},
                       .record = describe_record<PaymentLink>("PaymentLink")};
  return t;
}

const Table& payment_events_table() {
  // A second accepted insert with the same source and payment id fails this index, and
  // credit_payment answers it as duplicate_event. Rows with accepted false never collide.
  static const Table t{
      .name = "payment_events",
      .id_prefix = "PYE",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("payment_link_id").def("").indexed(), col::str("source").not_null(),
                  col::str("event").def(""), col::str("razorpay_order_id").def("").indexed(),
                  col::str("razorpay_payment_id").def("").indexed(),
                  col::boolean("accepted").def(val(false)), col::str("refused_reason").def(""),
                  col::integer("amount_paise").def(val(0)), col::str("raw").def(""),
                  col::datetime("received_at").now().indexed()},
      // One source records one gateway payment once, in every process that
      // shares the database; refusals stay outside it, so each stays visible.
      .indexes = {{"uq_payment_event_accepted",
                   {"source", "razorpay_payment_id"},
                   true,
                   "accepted = TRUE"}},
      .record = describe_record<PaymentEvent>("PaymentEvent")};
  return t;
}

}  // namespace vc::money
