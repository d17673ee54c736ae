# Every libFuzzer target of fuzz/, as <folder>/<binary>: read by scripts/test.sh (short runs)
# and scripts/fuzz.sh (long runs), so a new target is listed once.
# shellcheck disable=SC2034
fuzz_targets=(s7/s7_reply_fuzzer modbus/modbus_reply_fuzzer s7_write/s7_write_reply_fuzzer
  modbus_write/modbus_write_reply_fuzzer config/config_fuzzer wms/wms_answer_fuzzer
  journal/journal_fuzzer scanner/scanner_stream_fuzzer http_static/http_static_fuzzer
  gallery/gallery_listing_fuzzer events/events_fuzzer thumbnail/thumbnail_fuzzer)
