// The page's small DOM helpers: building elements and SVG, showing and hiding, messages, the
// notice at the top of the page, and handing bytes to the browser's downloads. Every text from
// the service goes in through textContent (or an attribute), never as markup.

export const byId = (id) => document.getElementById(id);

export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of [].concat(children)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";
export function svg(tag, attrs = {}, children = []) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, String(value));
  }
  for (const child of children) node.append(child);
  return node;
}

export function show(node, visible) {
  node.hidden = !visible;
}

export function setMessage(node, text) {
  node.textContent = text || "";
  show(node, Boolean(text));
}

// The notice at the top of the page: what keeps the whole page from working (the access key, the
// connection, a run the service no longer knows).
export const notice = {
  box: byId("notice"),
  set(title, text) {
    byId("notice-title").textContent = title;
    byId("notice-text").textContent = text;
    show(this.box, true);
  },
  clear() {
    show(this.box, false);
  },
};

// Hands bytes to the browser's downloads under name.
export function saveBlob(bytes, type, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = el("a", { href: url, download: name, class: "visually-hidden" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
