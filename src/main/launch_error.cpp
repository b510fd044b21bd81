#include "main/launch_error.h"

#include <type_traits>
#include <utility>

#include "base/outcome.h"
#include "main/launch_events.h"
#include "notify/io_error.h"
#include "notify/quote.h"

namespace qv {

namespace {

constexpr std::string_view kTitleError = "错误";
constexpr std::string_view kTitleErrorEnglish = "Error";
constexpr std::string_view kInstallFirst = "请先安装Quorvex考试机";
constexpr std::string_view kFilesMissing = "配置错误：缺少运行需要的文件";

template <typename... Rows>
struct Table : Rows... {
  using Rows::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <typename... Rows>
Table(Rows...) -> Table<Rows...>;

// The standard error line of an outcome shown as an I/O-style error.
ConsoleLine error_line(const IoError& error) { return {Stream::Err, "error: " + error.diagnostic()}; }

}  // namespace

LaunchError classify_info_failure(ExchangeError error, std::string address) {
  if (!error.cause()) return AgentFailed{"failed to get agent info", std::move(error)};
  if (error.nothing_listens()) return AgentRefused{std::move(address)};
  std::string message = error.cause()->display();
  return AgentFailed{std::move(message), std::move(error)};
}

LaunchEnd launch_end(const LaunchError& error) {
  // One row an outcome, which builds its event from its own code; a new
  // outcome without its row does not compile. The visit cannot throw: a
  // variant whose alternatives all move without throwing is never left
  // valueless.
  static_assert(std::is_nothrow_move_constructible_v<LaunchError>);
  const Table rows{
      [](const AgentRefused& refused) {
        constexpr int code = outcome::kAgentRefused;
        return LaunchEnd{std::nullopt, agent_refused_event(refused, code), kTitleError, std::string(kInstallFirst),
                         code};
      },
      [](const AgentFailed& failed) {
        constexpr int code = outcome::kFailed;
        return LaunchEnd{error_line(IoError::custom(ErrorKind::Other, failed.message)),
                         agent_failed_event(failed, code), kTitleError, failed.message, code};
      },
      [](const RecordInvalid& invalid) {
        constexpr int code = outcome::kFailed;
        const DecodingError& decoding = invalid.decoding;
        return LaunchEnd{error_line(IoError::custom(ErrorKind::InvalidData, {decoding.display(), decoding.debug()})),
                         record_invalid_event(invalid, code), kTitleError, decoding.display(), code};
      },
      [](const SettingsUnusable& unusable) {
        constexpr int code = outcome::kFailed;
        return LaunchEnd{error_line(IoError::custom(ErrorKind::InvalidData, unusable.message)),
                         settings_unusable_event(unusable, code), kTitleError, unusable.message, code};
      },
      [](const DataMissing& missing) {
        constexpr int code = outcome::kDataMissing;
        return LaunchEnd{ConsoleLine{Stream::Out, "data not found: " + quote_os(missing.data_dir)},
                         data_missing_event(missing, code), kTitleErrorEnglish, std::string(kFilesMissing), code};
      },
  };
  return std::visit(rows, error);
}

}  // namespace qv
