// The cue of a table wider than its box: each scrolling box (.table-scroll) fades out at the side
// where columns lie beyond its edge (data-more: "left", "right" or "both", read by app.css), and a
// line under it says that the table scrolls sideways. The boxes are the page's own and the tables
// in them are drawn anew as views change, so the cue follows each box's size, its table's size
// and its scrolling.
import { el, show } from "./dom.js";

const CUE_TEXT = "The table is wider than the window: scroll it sideways for the other columns.";

function update(box, cue) {
  const hidden = box.scrollWidth - box.clientWidth;
  const left = box.scrollLeft > 1;
  const right = hidden - box.scrollLeft > 1;
  const more = left && right ? "both" : left ? "left" : right ? "right" : "";
  if (more) box.dataset.more = more;
  else delete box.dataset.more;
  show(cue, hidden > 1);
}

export function initScrollCues() {
  for (const box of document.querySelectorAll(".table-scroll")) {
    const cue = el("p", { class: "scroll-cue", "data-cue-for": box.getAttribute("aria-label") || box.getAttribute("aria-labelledby") || "", text: CUE_TEXT });
    show(cue, false);
    box.after(cue);
    const again = () => update(box, cue);
    box.addEventListener("scroll", again, { passive: true });
    const sizes = new ResizeObserver(again);
    sizes.observe(box);
    // A table drawn anew changes its width without the box changing its own.
    const watchTable = () => {
      for (const table of box.querySelectorAll("table")) sizes.observe(table);
      again();
    };
    new MutationObserver(watchTable).observe(box, { childList: true, subtree: true });
    watchTable();
  }
}
