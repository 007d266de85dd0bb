// Small DOM helpers shared by every view of the console.

// h('button', {class: 'x', onclick: fn}, 'text', [more], null) -> element.
// Attributes whose value is null, undefined or false are left out; true sets an empty attribute.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      el.className = value;
    } else if (name === 'for') {
      el.htmlFor = value;
    } else if (name === 'value' || name === 'checked' || name === 'disabled' || name === 'readOnly') {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

// Words for any error: RequestError carries its own words, network and other errors their message.
export function errorText(err) {
  if (!err) return 'unknown error';
  if (typeof err === 'string') return err;
  return err.message || String(err);
}

// One role="alert" paragraph per container, replacing an earlier one.
export function showError(container, err) {
  clearError(container);
  const p = h('p', { class: 'error', role: 'alert' }, errorText(err));
  container.append(p);
  return p;
}

export function clearError(container) {
  for (const el of container.querySelectorAll(':scope > p.error[role="alert"]')) el.remove();
}

// Disables the button while the promise runs; returns the promise.
export function busy(button, promise) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  const done = () => {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  };
  promise.then(done, done);
  return promise;
}

let idCounter = 0;
function nextId(prefix) {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// <table> with a <th scope="col"> per column; rowFn(row) -> array of cell contents.
// Rows are built in a DocumentFragment and attached in one go.
export function table(columns, rows, rowFn) {
  const head = h('thead', null, h('tr', null, columns.map((c) => h('th', { scope: 'col' }, c))));
  const body = h('tbody');
  const frag = document.createDocumentFragment();
  for (const row of rows) {
    const tr = document.createElement('tr');
    for (const cell of rowFn(row)) {
      const td = document.createElement('td');
      append(td, [cell]);
      tr.append(td);
    }
    frag.append(tr);
  }
  body.append(frag);
  return h('table', null, head, body);
}

// <label> + input; the label text is exactly the given one.
export function field(label, input) {
  if (!input.id) input.id = nextId('f');
  return h('div', { class: 'field' }, h('label', { for: input.id }, label), input);
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// Local date and time to the minute, or to the second with withSeconds.
export function formatDateMilli(ms, withSeconds = false) {
  if (!ms) return '';
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  const minute = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
  return withSeconds ? `${minute}:${p(d.getSeconds())}` : minute;
}

export function formatDate(unixSeconds) {
  return unixSeconds ? formatDateMilli(Number(unixSeconds) * 1000) : '';
}

// "Previous"/"Next" buttons and "21–40 of 230" (or "21–40" without a total).
export function pager({ offset, limit, total, count, onPage }) {
  const first = total === 0 ? 0 : offset + 1;
  let last = offset + (count ?? limit);
  if (total !== undefined && total !== null) last = Math.min(last, total);
  const text = total !== undefined && total !== null ? `${first}–${last} of ${total}` : `${first}–${last}`;
  const prev = h('button', { type: 'button', onclick: () => onPage(Math.max(0, offset - limit)) }, 'Previous');
  const next = h('button', { type: 'button', onclick: () => onPage(offset + limit) }, 'Next');
  prev.disabled = offset <= 0;
  if (total !== undefined && total !== null) next.disabled = offset + limit >= total;
  else if (count !== undefined) next.disabled = count < limit;
  return h('nav', { class: 'pager', 'aria-label': 'Pages' }, prev, h('span', null, text), next);
}

// Modal <dialog> with "OK" and "Cancel"; resolves true for OK.
export function confirmDialog(text) {
  return new Promise((resolve) => {
    const ok = h('button', { type: 'submit', value: 'ok' }, 'OK');
    const cancel = h('button', { type: 'submit', value: 'cancel' }, 'Cancel');
    const dlg = h('dialog', { class: 'confirm' },
      h('form', { method: 'dialog' }, h('p', null, text), h('div', { class: 'buttons' }, ok, cancel)));
    dlg.addEventListener('close', () => {
      dlg.remove();
      resolve(dlg.returnValue === 'ok');
    });
    document.body.append(dlg);
    dlg.showModal();
    cancel.focus();
  });
}

// Progress bar: element has role="progressbar"; set(fraction) with 0..1.
export function progressBar(label = 'Progress') {
  const fill = h('span', { class: 'fill' });
  const element = h('div', {
    class: 'progress', role: 'progressbar', 'aria-label': label,
    'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0,
  }, fill);
  return {
    element,
    set(fraction) {
      const pct = Math.max(0, Math.min(100, Math.round((Number(fraction) || 0) * 100)));
      element.setAttribute('aria-valuenow', String(pct));
      fill.style.width = `${pct}%`;
    },
    done() {
      this.set(1);
      element.remove();
    },
  };
}
