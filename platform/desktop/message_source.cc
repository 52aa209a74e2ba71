// A GSource over the calling thread's window-layer queue.
//
// prepare: asks the queue for its descriptors (they change as other queues connect and
//          go) and watches exactly those; ready at once when messages are already queued.
// check:   ready when a watched descriptor has input (or hung up).
// dispatch: peekMessage reads what arrived, serves the sent messages and hands out posted
//          ones, which are dispatched; a bounded number per round so that the toolkit's own
//          events are not starved by a flood.
#include "platform/desktop/message_source.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/winmsg/winmsg.h"

namespace qor::desktop {
namespace {

constexpr int kMessagesPerDispatch = 64;

struct Watched {
  int fd;
  gpointer tag;
};

struct SourceState {
  QuitHandler onQuit;
  std::vector<Watched> watched;
  std::vector<int> scratch;
};

struct MessageSource {
  GSource base;
  SourceState* state;
};

SourceState& stateOf(GSource* source) { return *reinterpret_cast<MessageSource*>(source)->state; }

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  SourceState& s = stateOf(source);
  const bool pending = winmsg::queuePollDescriptors(s.scratch);
  // Forget descriptors the queue no longer uses, watch the new ones.
  for (auto it = s.watched.begin(); it != s.watched.end();) {
    if (std::find(s.scratch.begin(), s.scratch.end(), it->fd) == s.scratch.end()) {
      g_source_remove_unix_fd(source, it->tag);
      it = s.watched.erase(it);
    } else {
      ++it;
    }
  }
  for (int fd : s.scratch) {
    auto known = std::find_if(s.watched.begin(), s.watched.end(),
                              [fd](const Watched& w) { return w.fd == fd; });
    if (known == s.watched.end()) {
      s.watched.push_back(
          Watched{fd, g_source_add_unix_fd(
                          source, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR))});
    }
  }
  return pending ? TRUE : FALSE;
}

gboolean check(GSource* source) {
  for (const Watched& w : stateOf(source).watched) {
    if (g_source_query_unix_fd(source, w.tag) != 0) return TRUE;
  }
  return FALSE;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  SourceState& s = stateOf(source);
  winmsg::MSG msg;
  for (int i = 0; i < kMessagesPerDispatch; ++i) {
    if (!winmsg::peekMessage(msg, 0, 0, 0, winmsg::PM_REMOVE)) break;
    if (msg.message == winmsg::WM_QUIT) {
      const int code = static_cast<int>(msg.wParam);
      if (s.onQuit) {
        s.onQuit(code);
      } else if (gtk_main_level() > 0) {
        gtk_main_quit();
      }
      break;
    }
    winmsg::dispatchMessage(msg);
  }
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) {
  auto* self = reinterpret_cast<MessageSource*>(source);
  delete self->state;
  self->state = nullptr;
}

GSourceFuncs kFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

unsigned attachWindowMessages(QuitHandler onQuit) {
  std::vector<int> fds;
  winmsg::queuePollDescriptors(fds);
  if (fds.empty()) return 0;  // the thread has no queue and cannot get one
  GSource* source = g_source_new(&kFuncs, sizeof(MessageSource));
  reinterpret_cast<MessageSource*>(source)->state = new SourceState{std::move(onQuit), {}, {}};
  g_source_set_name(source, "window messages");
  g_source_set_can_recurse(source, TRUE);
  const unsigned id = g_source_attach(source, nullptr);
  g_source_unref(source);  // the context holds it now
  return id;
}

bool detachWindowMessages(unsigned sourceId) {
  if (sourceId == 0) return false;
  GSource* source = g_main_context_find_source_by_id(nullptr, sourceId);
  if (source == nullptr || source->source_funcs != &kFuncs) return false;
  g_source_destroy(source);
  return true;
}

}  // namespace qor::desktop
