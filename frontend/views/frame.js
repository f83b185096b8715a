// Drawing happens at most once per animation frame: a change asks for a frame, the frame draws whatever the
// store says changed since the last one.
export function createFrame(draw) {
  let requested = false;
  const run = () => {
    requested = false;
    draw();
  };
  return {
    request() {
      if (requested) return;
      requested = true;
      requestAnimationFrame(() => {
        if (requested) run();
      });
    },
    // Draws now what the next frame would draw (where the trader must see a change at once).
    flush: run,
  };
}
