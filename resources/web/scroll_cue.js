// The cue of a table wider than its box: each scrolling box (.table-scroll) fades out at the side
// where columns lie beyond its edge (data-more: "left", "right" or "both", read by app.css), and a
// line under it says that the table scrolls sideways. Boxes come and go as views are drawn (the
// History list draws its own), so every box in the page is found as it appears, and its cue
// follows the box's size, its table's size and its scrolling.
import { el, show } from "./dom.js";

const CUE_TEXT = "The table is wider than the window: scroll it sideways for the other columns.";

// Each box watched, with the function that brings its cue up to date.
const watched = new Map();
const sizes = new ResizeObserver((entries) => {
  for (const entry of entries) {
    const box = entry.target.closest(".table-scroll");
    if (watched.has(box)) watched.get(box)();
  }
});

function update(box, cue) {
  const hidden = box.scrollWidth - box.clientWidth;
  const left = box.scrollLeft > 1;
  const right = hidden - box.scrollLeft > 1;
  const more = left && right ? "both" : left ? "left" : right ? "right" : "";
  if (more) box.dataset.more = more;
  else delete box.dataset.more;
  show(cue, hidden > 1);
}

function watch(box) {
  if (!watched.has(box)) {
    const cue = el("p", { class: "scroll-cue", text: CUE_TEXT });
    show(cue, false);
    box.after(cue);
    watched.set(box, () => update(box, cue));
    sizes.observe(box);
  }
  // A table drawn anew changes its width without the box changing its own.
  for (const table of box.querySelectorAll("table")) sizes.observe(table);
  watched.get(box)();
}

function scan() {
  for (const box of [...watched.keys()]) if (!box.isConnected) watched.delete(box);
  for (const box of document.querySelectorAll(".table-scroll")) watch(box);
}

export function initScrollCues() {
  // Neither event bubbles: each is caught on its way down. A box in a closed <details> is not
  // laid out, so its sizes are known once the details open.
  document.addEventListener("scroll", (event) => watched.get(event.target)?.(), true);
  document.addEventListener("toggle", () => watched.forEach((again) => again()), true);
  new MutationObserver(scan).observe(document.body, { childList: true, subtree: true });
  scan();
}
