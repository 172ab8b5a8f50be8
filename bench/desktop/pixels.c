// Watches the whole X screen from outside any program: grabs its pixels every few
// milliseconds and prints one line per change, "<wall-clock ms> <hash> <drawn>", where drawn
// is 1 once more than 1% of the pixels differ from the one at the centre: an empty screen, a
// mapped window not yet drawn, or one with only a frame or border is not drawn; a page is.
// Build: cc -O2 -o pixels pixels.c -lX11 -lXext
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "pixels: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XShmSegmentInfo shm;
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                  (unsigned)DefaultDepth(display, screen), ZPixmap, NULL, &shm,
                                  (unsigned)width, (unsigned)height);
  shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)image->height,
                     IPC_CREAT | 0600);
  shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(display, &shm);
  shmctl(shm.shmid, IPC_RMID, NULL);
  uint64_t last = 0;
  for (;;) {
    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    const double at = now_ms();
    const uint32_t* px = (const uint32_t*)image->data;
    const size_t count = (size_t)image->bytes_per_line / 4 * (size_t)height;
    uint64_t hash = 1469598103934665603ull;
    const uint32_t centre = px[(size_t)image->bytes_per_line / 4 * (size_t)(height / 2) +
                               (size_t)(width / 2)] & 0xffffffu;
    size_t differing = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t p = px[i] & 0xffffffu;
      hash = (hash ^ p) * 1099511628211ull;
      differing += p != centre;
    }
    const int drawn = differing * 100 > count;
    if (hash != last) {
      printf("%.1f %016llx %d\n", at, (unsigned long long)hash, drawn);
      fflush(stdout);
      last = hash;
    }
    usleep(2000);
  }
}
