#include "skarn-lib/proxy/tun/tun_runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/proxy/tun/addresses.h"
#include "skarn-lib/proxy/tun/outbound_interface.h"
#include "skarn-lib/proxy/tun/dns_tcp.h"
#include "skarn-lib/proxy/tun/tun_datagram.h"
#include "skarn-lib/proxy/tun/tun_device.h"
#include "skarn-lib/proxy/tun/tun_stream.h"
#include "skarn-netstack/stack.h"

namespace skarn::proxy::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "skarn::proxy::tun";


// What the runner task owns besides the stack.
struct RunnerContext {
  config::TunOptions options;
  proxy::inbound::SessionSinkPtr sink;
  TunHooks hooks;
  runtime::CancellationToken stop;
};

// The pump's branches; each returns its number when it finishes.
struct Pump {
  RunnerContext& ctx;
  TunDevice& device;
  netstack::NetStack& stack;
  netstack::TcpListener& listener;
  std::shared_ptr<netstack::UdpSocket> udp;

  // 0: stack to device.
  asio::awaitable<int> stack_to_device() {
    for (;;) {
      auto packet = co_await stack.next();
      if (!packet) co_return 0;
      while (packet) {
        auto sent = device.send(*packet);
        stack.recycle(std::move(*packet));
        if (!sent) {
          auto code = sent.error().io_code();
          if (code == std::errc::operation_would_block || code == std::errc::timed_out) {
            log::warn(kTarget, "tun send buffer full, dropping packet: {}", sent.error().display());
          } else {
            log::error(kTarget, "failed to send pkt to tun: {}", sent.error().display());
            co_return 0;
          }
        }
        packet = stack.try_next();
      }
    }
  }

  // 1: device to stack.
  asio::awaitable<int> device_to_stack() {
    std::vector<netstack::Packet> batch;
    for (;;) {
      batch.clear();
      // Reading on while the UDP side is full would only drop what is read,
      // at this loop's cost, and starve the readers that would empty it.
      co_await stack.input_room();
      auto more = co_await device.receive(batch, stack);
      if (!more) {
        log::error(kTarget, "tun stream error: {}", more.error().display());
        co_return 1;
      }
      for (auto& packet : batch) {
        auto sent = stack.send(std::move(packet));
        if (sent) continue;
        if (sent.error().io_code() == std::errc::bad_message) {
          // One bad packet from the host is dropped; it never ends the tun.
          log::debug(kTarget, "dropping invalid packet from tun: {}", sent.error().display());
          continue;
        }
        log::error(kTarget, "failed to send pkt to stack: {}", sent.error().display());
        co_return 1;
      }
      if (!*more) co_return 1;
    }
  }

  // 2: TCP accept.
  asio::awaitable<int> accept() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await listener.accept();
      if (!stream) co_return 2;
      log::debug(kTarget, "new tun TCP connection: {} -> {}", stream->client().to_string(),
                 stream->destination().to_string());
      if (ctx.options.dns_hijack && stream->destination().port == 53) {
        auto task = handle_dns_tcp(std::move(*stream), ctx.hooks);
        asio::co_spawn(executor, std::move(task), asio::detached);
      } else {
        // With the host's connection loops the relay (the far-side socket,
        // the copies in and out of the stream's rings) runs on one of them:
        // this loop is left with the device and the stack, and a busy
        // connection takes two cores instead of sharing one.
        auto loop = runtime::next_connection_loop();
        if (loop) stream->use_on_other_loop();
        auto task = handle_tcp_stream(std::move(*stream), ctx.sink, ctx.options.so_mark, ctx.hooks.find_owner);
        asio::co_spawn(loop ? *loop : executor, std::move(task), asio::detached);
      }
    }
  }

  // 3: the tun's one datagram session.
  asio::awaitable<int> datagrams() {
    TunUdpContext udp_context{ctx.sink, ctx.hooks, ctx.options.so_mark, ctx.options.dns_hijack};
    co_await run_udp_session(udp, std::move(udp_context));
    co_return 3;
  }

  // 4: stop.
  asio::awaitable<int> stopped() {
    co_await ctx.stop.cancelled();
    co_return 4;
  }

  asio::awaitable<Result<void>> run() {
    auto which = co_await (stack_to_device() || device_to_stack() || accept() || datagrams() || stopped());
    if (which.index() == 4) {
      log::info(kTarget, "tun stop signal received");
      co_return ok();
    }
    if (ctx.stop.is_cancelled()) co_return ok();
    co_return SkarnError::operation(fmt::format("tun stopped unexpectedly {}", which.index()));
  }
};

void log_setup_failure(const SkarnError& error) {
  if (error.kind() == SkarnError::Kind::Io) {
    if (error.io_code() == std::errc::permission_denied || error.io_code() == std::errc::operation_not_permitted) {
      log::error(kTarget,
                 "tun initialization failed: permission denied. Please make sure the program has the necessary "
                 "permissions to create and manage TUN interfaces.");
    } else {
      log::error(kTarget, "tun initialization I/O error: {}", error.display());
    }
    return;
  }
  log::error(kTarget, "tun initialization error: {}", error.display());
}

asio::awaitable<void> run_tun(RunnerContext ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = open_tun_device(ctx.options, executor);
  if (!opened) {
    log_setup_failure(opened.error());
    co_return;
  }
  std::unique_ptr<TunDevice> device = std::move(opened).value();
  netstack::StackOptions stack_options;
  stack_options.mtu = device->mtu();
  stack_options.segmentation_offload = device->segmentation_offload();
  stack_options.checksums_verified = device->verifies_checksums();
  auto parts = netstack::NetStack::create(executor, std::move(stack_options));
  std::shared_ptr<netstack::UdpSocket> udp = std::move(parts.udp);
  // TCP packets with a payload go to the device as the stack makes them
  // (on this executor, the stack's), their payload written from the
  // socket's buffer; the rest, and what a full device refuses, through the
  // pump's stack_to_device.
  parts.stack->set_write_now([&device = *device](std::span<const std::uint8_t> headers,
                                                 std::span<const std::uint8_t> payload,
                                                 std::span<const std::uint8_t> tail) {
    return device.send_now(headers, payload, tail);
  });
  device->mark_ready();

  Pump pump{ctx, *device, *parts.stack, *parts.listener, udp};
  auto outcome = co_await pump.run();
  parts.stack->set_write_now(nullptr);
  if (outcome) {
    log::info(kTarget, "tun runner exited");
  } else {
    log::error(kTarget, "tun runner error: {}", outcome.error().display());
  }
  // The stack goes first: its streams and the UDP side see their end.
  parts.listener.reset();
  parts.stack.reset();
  udp.reset();
  device.reset();
}

}  // namespace

struct TunRunner::Done {
  explicit Done(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool finished = false;
};

TunRunner::TunRunner(config::TunOptions options, proxy::inbound::SessionSinkPtr sink, TunHooks hooks,
                     runtime::CancellationToken stop)
    : options_(std::move(options)), sink_(std::move(sink)), hooks_(std::move(hooks)), stop_(std::move(stop)) {}

void TunRunner::run(asio::any_io_executor executor) {
  if (!options_.enable) {
    log::info(kTarget, "tun is disabled, skipping");
    return;
  }
  done_ = std::make_shared<Done>(executor);
  RunnerContext ctx{options_, sink_, hooks_, stop_};
  auto task = run_tun(std::move(ctx));
  asio::co_spawn(executor, std::move(task), [done = done_](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::error(kTarget, "tun runner error: {}", e.what());
      } catch (...) {
        log::error(kTarget, "tun runner error: {}", "unknown failure");
      }
    }
    done->finished = true;
    done->timer.cancel();
  });
}

void TunRunner::shutdown() {
  log::info(kTarget, "shutting down tun runner");
  stop_.cancel();
}

asio::awaitable<void> TunRunner::join() {
  auto done = done_;
  if (!done) co_return;
  while (!done->finished) co_await done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> handle_tcp_stream(netstack::TcpStream stream, proxy::inbound::SessionSinkPtr sink,
                                        std::optional<std::uint32_t> so_mark,
                                        std::function<std::optional<std::string>(std::uint16_t, std::uint16_t)> find_owner) {
  auto iface = current_outbound_interface();
  if (iface) {
    log::debug(kTarget, "selecting outbound interface: {} for tun TCP connection",
               fmt::format("{}#{}", iface->name, iface->index));
  }
  session::Session s;
  s.network = session::Network::Tcp;
  s.kind = session::Type::Tun;
  s.source = to_session_addr(stream.client());
  s.destination = session::SocksAddr(to_session_addr(stream.destination()));
  s.packet_mark = so_mark;
  s.iface = iface;
  // The lookup reads the kernel's socket tables: off the loop, so a new
  // connection never holds up the packets of the others.
  if (find_owner) {
    auto lookup = [&find_owner, local = stream.client().port, remote = stream.destination().port] {
      return find_owner(local, remote);
    };
    auto owner = co_await runtime::run_blocking(lookup);
    if (owner) s.source_app = session::SourceApp{std::nullopt, *owner};
  }
  log::debug(kTarget, "new tun TCP session assigned: {}", s.to_string());
  proxy::ProxyStreamPtr tcp = std::make_unique<TunStream>(std::move(stream));
  auto relaying = sink->dispatch_stream(std::move(s), std::move(tcp));
  co_await std::move(relaying);
}

}  // namespace skarn::proxy::tun
