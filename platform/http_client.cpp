#include "platform/http_client.hpp"

namespace lf::platform::http {

struct Client::State {
  asio::any_io_executor executor;
  ClientOptions options;
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

tl::expected<Client, std::string> Client::make(asio::any_io_executor ex, ClientOptions opts) {
  return Client(std::make_shared<State>(State{std::move(ex), std::move(opts)}));
}

asio::awaitable<Result> Client::get(std::string) {
  co_return tl::unexpected(std::string("not yet"));
}

asio::awaitable<Result> Client::post(std::string, std::string, std::vector<Header>) {
  co_return tl::unexpected(std::string("not yet"));
}

}  // namespace lf::platform::http
