/*
 * Sets up the shared trigger loop for an S7 PLC: the constructor hands it the device, the barcode
 * handler and the pause and log texts, and Start only runs it. Questionable settings are logged
 * and do not stop construction.
 */
#include "station/s7_station.h"

#include <chrono>
#include <string>
#include <utility>

namespace {

constexpr std::string_view kWho = "S7Connector.Start";

}  // namespace

S7Connector::S7Connector(const StationContext& context, s7::ClientOptions options)
    : plc_(NewPLCClient(context.config, context.logger, context.clock, std::move(options))),
      loop_(*plc_, {}, memoryBarcodeEvent(*plc_, std::string(kWho), StationKind::S7, /*rereadAfterFailure=*/false, context),
            TriggerLoopPolicy{s7PollInterval(context.config.S7),
                              {std::string(kWho), "正在连接PLC...", "连接PLC失败"}},
            context.logger, context.clock, context.metrics, context.stop) {
  const S7Config& s7 = context.config.S7;
  if (s7.TriggerBit < 0) {
    context.logger.warnf(
        "S7Connector.Start 配置项 s7.trigger_bit 的值 {} 小于0: 触发信号永远不会成立，触发字节仍照常读取和记录",
        s7.TriggerBit);
  }
  // 0 is the loader's "absent" before defaulting.
  if (s7.TriggerBytes != 0 && s7TriggerBytes(s7) != s7.TriggerBytes) {
    context.logger.warnf("S7Connector.Start 配置项 s7.trigger_bytes 的值 {} 不是1或2: 按默认值 {} 个字节读取触发位",
                         s7.TriggerBytes, kDefaultS7TriggerBytes);
  }
  logPlcHandshakeSettings(context.config, kWho, context.logger);
  if (std::string fault = stringLengthFault(s7.StringMaxLength); !fault.empty()) {
    context.logger.warnf("S7Connector.Start {}: 每次读取条码都会失败，不会上报", fault);
  }
}

void S7Connector::Start() {
  loop_.run();
}
