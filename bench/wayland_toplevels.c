// A cheap Wayland client for the benchmarks: opens N xdg toplevels of 1x1 pixel, each
// titled "PREFIX i" with one app_id, and stays. Where a trigger file is named, it retitles
// its first window to RETITLE once that file appears and stamps the moment in STAMPS
// (CLOCK_MONOTONIC, nanoseconds), as it stamps a close request that reaches it.
//   wayland_toplevels N PREFIX APPID [TRIGGER RETITLE STAMPS]
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

// Shared state: the first three are set only by the registry roundtrip in main, which exits unless
// all three are bound; pixel is the single buffer attached to every window; stamps stays null
// without the six-argument form, which makes stamp do nothing.
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm;
static struct wl_buffer* pixel;
static FILE* stamps;

// The objects of one toplevel; the xdg_surface listener gets a pointer to this struct so its
// configure handler can reach the matching wl_surface.
struct window {
  struct wl_surface* surface;
  struct xdg_surface* xdg;
  struct xdg_toplevel* toplevel;
};

// Monotonic, so wall-clock changes cannot skew stamps; for example 2 s and 500 ns gives
// 2000000500.
static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Each line reads "what nanoseconds" and is flushed at once, so another process reading the file
// sees it without waiting for the buffer to fill.
static void stamp(const char* what) {
  if (!stamps) return;
  fprintf(stamps, "%s %lld\n", what, now_ns());
  fflush(stamps);
}

// Only three interfaces are bound, the compositor at version 4 and the others at 1; the advertised
// version is ignored, and every other global is skipped.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, wl_compositor_interface.name) == 0)
    compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  else if (strcmp(interface, wl_shm_interface.name) == 0)
    shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
    wm = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

// An xdg_wm_base ping must be answered with its serial, or the compositor may treat the client as
// unresponsive.
static void ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {ping};

// Every configure is acked and then the same 1x1 buffer is attached and committed; the first such
// commit after the initial configure is what maps the window.
static void surface_configure(void* data, struct xdg_surface* xdg, uint32_t serial) {
  struct window* w = data;
  xdg_surface_ack_configure(xdg, serial);
  wl_surface_attach(w->surface, pixel, 0, 0);
  wl_surface_commit(w->surface);
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

// Suggested sizes and states are ignored, so each window keeps its 1x1 buffer.
static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t width, int32_t height,
                               struct wl_array* states) {
  (void)data;
  (void)t;
  (void)width;
  (void)height;
  (void)states;
}
// A close request is only recorded; the window stays open.
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)data;
  (void)t;
  stamp("closed");
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

// A 4-byte memfd holds exactly one XRGB8888 pixel with stride 4; the pool may go right away
// because buffers outlive their pool. Returns NULL if the memfd or its sizing fails.
static struct wl_buffer* make_pixel(void) {
  const int fd = memfd_create("pixel", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 4) != 0) return NULL;
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
  struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

int main(int argc, char** argv) {
  // Exactly three or exactly six arguments.
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: wayland_toplevels N PREFIX APPID [TRIGGER RETITLE STAMPS]\n");
    return 2;
  }
  const int n = atoi(argv[1]);
  // A trigger also turns the poll below from blocking into a 2 ms wake-up, so the file is checked
  // often.
  const char* trigger = argc == 7 ? argv[4] : NULL;
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    perror("wl_display_connect");
    return 1;
  }
  // Append mode, so repeated runs accumulate lines in one file.
  if (argc == 7) stamps = fopen(argv[6], "a");
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  // The roundtrip makes every global announced and bound before the check below.
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wm) {
    fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(wm, &wm_listener, NULL);
  pixel = make_pixel();
  struct window* windows = calloc((size_t)n, sizeof *windows);
  for (int i = 0; i < n; ++i) {
    struct window* w = &windows[i];
    char title[256];
    // For example PREFIX "win" and i 7 give "win 7"; longer results are cut at 255 characters.
    snprintf(title, sizeof title, "%s %d", argv[2], i);
    w->surface = wl_compositor_create_surface(compositor);
    w->xdg = xdg_wm_base_get_xdg_surface(wm, w->surface);
    xdg_surface_add_listener(w->xdg, &surface_listener, w);
    w->toplevel = xdg_surface_get_toplevel(w->xdg);
    xdg_toplevel_add_listener(w->toplevel, &toplevel_listener, w);
    xdg_toplevel_set_title(w->toplevel, title);
    xdg_toplevel_set_app_id(w->toplevel, argv[3]);
    // This first commit carries no buffer; it asks for the initial configure, and the buffer is
    // attached only in surface_configure.
    wl_surface_commit(w->surface);
  }
  // Waits for the compositor to answer, dispatching the initial configures, before stamping
  // "mapped".
  wl_display_roundtrip(display);
  stamp("mapped");
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Sends pongs, acks and commits before the poll may block.
    wl_display_flush(display);
    struct pollfd p = {wl_display_get_fd(display), POLLIN, 0};
    const int ready = poll(&p, 1, trigger ? 2 : -1);
    if (ready > 0) {
      if (wl_display_read_events(display) < 0) return 0;
    } else {
      // Every prepare_read that ends without a read must be cancelled.
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return 0;
    // Only the file's existence matters; it is checked after every pass.
    if (trigger && access(trigger, F_OK) == 0) {
      // Cleared so the retitle happens once and poll goes back to blocking.
      trigger = NULL;
      xdg_toplevel_set_title(windows[0].toplevel, argv[5]);
      wl_surface_commit(windows[0].surface);
      // Flushed before stamping, so the time marks when the request left the client.
      wl_display_flush(display);
      stamp("retitled");
    }
  }
}
