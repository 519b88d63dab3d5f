// Downloads: an address fetched into memory as base64, into a file the user
// picks, or into a view file that is then opened, with the body checks.
#include "files/downloads.hpp"

#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "files/dialogs.hpp"
#include "files/fs_util.hpp"
#include "files/view_files.hpp"
#include "http/client.hpp"
#include "runtime/durations.hpp"
#include "runtime/runtime.hpp"

namespace velto::files {
namespace fs = std::filesystem;
namespace {

http::Request download_request(std::string url, std::chrono::milliseconds total, http::BodyPolicy bodies) {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.connect_limit = runtime::durations().download_connect;
  req.limit = total;
  req.scope = http::LimitScope::whole_response;
  req.body_policy = bodies;
  req.redirects = http::RedirectPolicy::up_to(10);
  return req;
}

// One GET on `client`, which the caller built for this call alone.
asio::awaitable<http::HttpResult<http::Response>> fetch(std::shared_ptr<http::Client> client, http::Request req) {
  asio::awaitable<http::HttpResult<http::Response>> sending = client->send(std::move(req));
  co_return co_await std::move(sending);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

auto write_chosen_job(fs::path target, std::string body) {
  return [target = std::move(target), body = std::move(body)]() -> Result<void> {
    if (int code = write_whole(target, body); code != 0) return std::unexpected(os_error(code).wrap("write failed"));
    return {};
  };
}

auto view_file_job(std::string filename, std::string body, std::optional<std::string> program) {
  return [filename = std::move(filename), body = std::move(body), program = std::move(program)]() -> Result<fs::path> {
    auto path = view_file_path(filename);
    if (!path) return path;
    if (auto written = write_view_file(*path, body); !written) return std::unexpected(written.error());
    if (auto opened = open_with_program(*path, program, true); !opened) return std::unexpected(opened.error());
    return path;
  };
}

void error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// download_and_open's checks in their order, with the diagnostic line once
// the body is in: a 2xx status, no HTML page for a non-HTML request, a PDF
// for a PDF request.
Result<void> check_opened_download(const http::Response& response, std::string_view mime_type, const std::string& url) {
  if (!is_success(response.status)) return fail("HTTP {} from {}", response.status, shown_address(url));
  const std::string* content_type = response.header("Content-Type");
  const std::string received = received_type(content_type ? std::optional<std::string>(*content_type) : std::nullopt);
  if (auto html = check_not_html(mime_type, received, url); !html) return html;
  // The address goes to standard error with its session segment masked.
  error_line(download_line(response.body.size(), shown_address(url), received, response.body));
  return check_pdf(mime_type, url, response.body);
}

}  // namespace

Result<std::shared_ptr<http::Client>> new_download_client() {
  http::ClientOptions options;
  options.keep_connections = false;
  options.default_headers = {{"Accept", "*/*"}};
  // No Accept-Encoding either: Accept is the only header of ours.
  options.decode_content = false;
  return http::Client::create(std::move(options));
}

asio::awaitable<Result<std::string>> download_file_base64(std::string url) {
  auto client = new_download_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request req =
      download_request(std::move(url), runtime::durations().download_in_memory, http::BodyPolicy::always);
  asio::awaitable<http::HttpResult<http::Response>> fetching = fetch(std::move(*client), std::move(req));
  http::HttpResult<http::Response> response = co_await std::move(fetching);
  if (!response) co_return fail(response.error().text());
  // Any status: the front-end reads an error page as data like any other.
  co_return base64::encode(response->body);
}

asio::awaitable<Result<std::optional<fs::path>>> download_to_disk(std::string url, std::string suggested_name) {
  asio::awaitable<std::optional<fs::path>> dialog = pick_save_path_in_default_folder(std::move(suggested_name));
  std::optional<fs::path> chosen = co_await std::move(dialog);
  if (!chosen) co_return std::optional<fs::path>();

  auto client = new_download_client();
  if (!client) co_return std::unexpected(client.error());
  const std::string shown_url = shown_address(url);
  http::Request req =
      download_request(std::move(url), runtime::durations().download_to_disk, http::BodyPolicy::success_only);
  asio::awaitable<http::HttpResult<http::Response>> fetching = fetch(std::move(*client), std::move(req));
  http::HttpResult<http::Response> response = co_await std::move(fetching);
  if (!response) {
    const http::ErrorKind kind = response.error().kind;
    const bool reading = kind == http::ErrorKind::body || kind == http::ErrorKind::decode;
    co_return std::unexpected(Error(response.error().text()).wrap(reading ? "read failed" : "download failed"));
  }
  // An error page is not what the user asked to save: fail, and write nothing.
  if (!is_success(response->status)) co_return fail("download failed: HTTP {} from {}", response->status, shown_url);

  auto job = write_chosen_job(*chosen, std::move(response->body));
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) co_return std::unexpected(written.error());
  co_return chosen;
}

asio::awaitable<Result<fs::path>> download_and_open(std::string url, std::string filename, std::string mime_type,
                                                    std::optional<std::string> program) {
  auto client = new_download_client();
  if (!client) co_return std::unexpected(client.error());
  const std::string asked_url = url;
  http::Request req =
      download_request(std::move(url), runtime::durations().download_in_memory, http::BodyPolicy::success_only);
  asio::awaitable<http::HttpResult<http::Response>> fetching = fetch(std::move(*client), std::move(req));
  http::HttpResult<http::Response> response = co_await std::move(fetching);
  if (!response) co_return fail(response.error().text());
  if (auto checked = check_opened_download(*response, mime_type, asked_url); !checked)
    co_return std::unexpected(checked.error());

  auto job = view_file_job(std::move(filename), std::move(response->body), std::move(program));
  auto opened = co_await runtime::run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::move(*opened);
}

}  // namespace velto::files
