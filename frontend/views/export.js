// The journal's export: a dialog for the day or the range of New York trading days, then the CSV the shell
// made from the journal. In browser mode it is a download (the browser puts it where it keeps downloads); in
// the native window the shell writes it into the user's download folder under a name of its own and the
// dialog says where. The page never names a path.
import { invoke } from '../bridge/shell.js';
import { el } from './dom.js';
import { errorText } from '../rules/format.js';

// Today's date in New York, "YYYY-MM-DD" (the trading day the journal's export counts in).
export function newYorkToday(now = new Date()) {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: 'America/New_York', year: 'numeric', month: '2-digit', day: '2-digit' })
    .formatToParts(now);
  const v = (t) => parts.find((p) => p.type === t).value;
  return `${v('year')}-${v('month')}-${v('day')}`;
}

const nativeWindow = () => !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge);

function download(fileName, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function createExport() {
  let open = false;
  let running = false;
  const status = (text, error = false) => {
    el('export-status').textContent = text;
    el('export-status').classList.toggle('st-error', error);
  };

  function close() {
    open = false;
    el('export-modal').style.display = 'none';
  }

  async function run() {
    if (running) return;
    const from = el('export-from').value;
    const to = el('export-to').value || from;
    if (!from) {
      status('Choose the first day to export', true);
      return;
    }
    running = true;
    el('export-run').disabled = true;
    status('Exporting\u2026');
    try {
      const native = nativeWindow();
      const r = await invoke('export_journal', { from, to, save: native });
      if (native && r.path) {
        status(`Exported ${r.rows} order${r.rows === 1 ? '' : 's'} to ${r.path}`);
      } else {
        download(r.file_name, r.csv);
        status(`Exported ${r.rows} order${r.rows === 1 ? '' : 's'} as ${r.file_name}`);
      }
    } catch (e) {
      const text = errorText(e);
      status(text.startsWith('Export') ? text : `Export failed: ${text}`, true);
    } finally {
      running = false;
      el('export-run').disabled = false;
    }
  }

  el('export-form').addEventListener('submit', (e) => {
    e.preventDefault();
    run();
  });
  el('export-cancel').addEventListener('click', close);

  return {
    get isOpen() {
      return open;
    },
    open() {
      const today = newYorkToday();
      if (!el('export-from').value) el('export-from').value = today;
      if (!el('export-to').value) el('export-to').value = el('export-from').value;
      status('');
      open = true;
      el('export-modal').style.display = '';
      el('export-from').focus();
    },
    close,
  };
}
