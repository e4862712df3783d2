/*
 * Answers the account commands: the ways to sign in, guest recovery, the recovery code and signing
 * out. A typical sign-in checks its input, gets a session or token from the cloud service, then
 * passes it with the Account from account_of and a device name to the auth functions that bind
 * this device. Refused input and service errors come back as ordinary replies with a message; only
 * a failure of the human check ends a command as an error.
 */
#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/cloud/auth/browser_sign_in.hpp"
#include "core/cloud/auth/guest_identity.hpp"
#include "core/cloud/cloud/auth_service.hpp"
#include "core/cloud/cloud/server_fn.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "platform/opener.hpp"
#include "util/sleeper.hpp"
#include "util/text/unicode.hpp"
#include "util/record_define.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::cloud {

// Used by auth_sign_in, which takes its fields as one record; the other commands here take
// separate named arguments.
struct CredentialsInput {
  std::string email;
  std::string password;
  std::optional<std::string> name;
};

const util::rec::Table<CredentialsInput>& record_table(const CredentialsInput*) {
  using I = CredentialsInput;
  static const util::rec::Table<I> t{"CredentialsInput",
                                     {util::rec::required("email", &I::email), util::rec::required("password", &I::password),
                                      util::rec::optional("name", &I::name)}};
  return t;
}

namespace {

std::string trimmed(const std::string& s) { return std::string(util::text::trim(s)); }

// Leaves recoveryCode unset, which is why anon_create builds its own reply instead of calling
// this.
SignInReply auth_result(const zephlin::cloud::CloudResult<devices::SyncState>& r) {
  if (!r.ok()) return cloud_failed<SignInReply>(r.error());
  SignInReply o;
  o.sync = r.value();
  return o;
}

CloudMessage ok_message(bool ok, const std::string& message) { return CloudMessage{ok, std::nullopt, message}; }

// Sign-in fields are short; what is longer (or holds a control character) never goes to the service.
constexpr std::size_t kEmailText = 254;
constexpr std::size_t kSecretText = 1024;

// Gives input refused here the same reply shape as a failure told by the service, under the code
// invalid_request.
SignInReply refused(const std::string& problem) { return cloud_failed<SignInReply>("invalid_request", problem); }

// An absent name is no problem: the empty Problem tests false in the callers.
util::validate::Problem name_problem(const std::optional<std::string>& name) {
  return name ? util::validate::text("name", *name) : util::validate::Problem{};
}

util::Result<CloudMessage> auth_send_otp(AppState& st, std::string email) {
  // The check gets the text as typed; trimming comes after it, on the way to the service.
  if (auto p = util::validate::text("email", email, kEmailText)) return ok_message(false, *p);
  auto r = zephlin::cloud::send_otp(*st.cloud, trimmed(email));
  if (!r.ok()) return ok_message(false, r.error().message);
  return ok_message(true, "验证码已发送，请查收邮件");
}

util::Result<SignInReply> auth_verify_otp(AppState& st, std::string email, std::string token, std::optional<std::string> name) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("email", email, kEmailText), v::text("token", token), name_problem(name)}))
    return refused(*p);
  auto account = account_of(st);
  // A code pasted with spaces around it still works, since both fields are trimmed. Nothing is
  // stored or bound until the service has accepted them.
  auto session = zephlin::cloud::verify_otp(*st.cloud, trimmed(email), trimmed(token));
  if (!session.ok()) return cloud_failed<SignInReply>(session.error());
  return auth_result(auth::store_session_and_bind(account, session.value(), auth::sign_in_device_name(account, name)));
}

util::Result<SignInReply> auth_sign_in(AppState& st, CredentialsInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("email", input.email, kEmailText), v::text("password", input.password, kSecretText),
                         name_problem(input.name)}))
    return refused(*p);
  auto account = account_of(st);
  // Only the email is trimmed. The password goes out exactly as typed, since spaces can be part of
  // it.
  auto session = zephlin::cloud::password_sign_in(*st.cloud, trimmed(input.email), input.password);
  if (!session.ok()) return cloud_failed<SignInReply>(session.error());
  return auth_result(
      auth::store_session_and_bind(account, session.value(), auth::sign_in_device_name(account, input.name)));
}

// A state without a browser still answers: the opening fails.
class NoBrowser final : public platform::Opener {
 public:
  util::Status open_url(const std::string&) override { return util::err("没有可用的浏览器"); }
};

util::Result<SignInReply> auth_google_login(AppState& st, std::optional<std::string> name) {
  if (auto p = name_problem(name)) return refused(*p);
  // Declared before browser so that it lasts as long as the sign-in that may use it.
  NoBrowser none;
  auth::BrowserSignIn browser{st.listen_callback, st.url_opener ? *st.url_opener : none, st.sleeper(), st.ids(),
                              [&st](const std::string& level, const std::string& text) {
                                st.kernel->push_log(level, text);
                              }};
  return auth_result(auth::google_login(account_of(st), browser, name));
}

util::Result<SignInReply> anon_create(AppState& st, std::optional<std::string> name) {
  auth::CaptchaCheck check{st.captcha_window.get(), st.sleeper(),
                           {st.cloud->endpoints.site_origin, st.cloud->endpoints.captcha_origin}};
  auto token = auth::captcha_token(st.clock(), check);
  // Three outcomes: an error fails the command itself, an empty token becomes an ordinary
  // "cancelled" reply, and a real token goes on to create the guest.
  if (!token.ok()) return util::err(token.error());
  if (!token.value()) return cloud_failed<SignInReply>("cancelled", "验证已取消");
  auto account = account_of(st);
  // The first star opens the Result and the second the optional inside it; both were checked
  // above.
  auto guest = auth::create_guest(account, **token, auth::sign_in_device_name(account, name));
  if (!guest.ok()) return cloud_failed<SignInReply>(guest.error());
  SignInReply o;
  o.sync = guest->state;
  // The new guest's recovery code travels in this reply beside the sync state.
  o.recoveryCode = guest->recovery_code;
  return o;
}

util::Result<SignInReply> anon_recover(AppState& st, std::string code, std::optional<std::string> name) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("code", code), name_problem(name)})) return refused(*p);
  auto account = account_of(st);
  // Trimmed once and used twice, so bind_guest gets the very text that the service accepted.
  const std::string recovery = trimmed(code);
  auto token = zephlin::cloud::anon_recover(*st.cloud, recovery);
  if (!token.ok()) return cloud_failed<SignInReply>(token.error());
  return auth_result(auth::bind_guest(account, token.value(), recovery, auth::sign_in_device_name(account, name)));
}

util::Result<RecoveryCode> show_recovery_code(AppState& st) {
  auto r = secret_store::get_entry(*st.secrets, devices::kRecoveryCodeEntry);
  // A store that cannot be read and an entry that is missing give the same empty answer.
  if (r.ok() && *r) return RecoveryCode{**r, true};
  return RecoveryCode{};
}

util::Result<CloudMessage> auth_sign_out(AppState& st) {
  auto left = auth::sign_out(account_of(st));
  // An empty result means that the sign-out finished; otherwise what is left is turned into the
  // message and ok is false.
  if (!left.empty()) return ok_message(false, unpaired_answer(left).message.value_or(""));
  return ok_message(true, "已退出登录并解绑本设备");
}

}  // namespace

void register_auth_commands(CommandTable& t) {
  t.add_blocking("auth_send_otp", "内部错误: ", auth_send_otp, arg::state(), arg::named<std::string>("email"));
  t.add_blocking("auth_verify_otp", "内部错误: ", auth_verify_otp, arg::state(), arg::named<std::string>("email"),
                 arg::named<std::string>("token"), arg::named<std::optional<std::string>>("name"));
  t.add_blocking("auth_sign_in", "内部错误: ", auth_sign_in, arg::state(), arg::named<CredentialsInput>("input"));
  t.add_blocking("auth_google_login", "内部错误: ", auth_google_login, arg::state(),
                 arg::named<std::optional<std::string>>("name"));
  // The wait for the human check holds a pool thread for up to five minutes, never the window's.
  t.add_blocking("anon_create", "内部错误: ", anon_create, arg::state(), arg::named<std::optional<std::string>>("name"));
  t.add_blocking("anon_recover", "内部错误: ", anon_recover, arg::state(), arg::named<std::string>("code"),
                 arg::named<std::optional<std::string>>("name"));
  // Runs inline because it only reads the secret store, while the sign-in and sign-out commands
  // may wait on the service or the user.
  t.add("show_recovery_code", Mode::inline_call, show_recovery_code, arg::state());
  t.add_blocking("auth_sign_out", "内部错误: ", auth_sign_out, arg::state());
}

}  // namespace zephlin::commands::cloud
