// The settings dialog: fills its fields from the settings payload and reads them back for a save. The stored
// password never reaches the page: get_config sends a stand-in, and the stand-in goes back unchanged (the
// backend then keeps the stored password) unless the trader types a new one. The field empties when it takes
// focus and shows the stand-in again when left empty.
import { $, el } from './dom.js';
import { isNum } from '../rules/prices.js';
import { SAFETY_DEFAULTS, SAFETY_FIELDS, parseClientId, readSafetyFields, sameSafety } from '../rules/safety.js';
import { createHotkeyEditor } from './hotkey_editor.js';

// The safety fields (ids cfg-safety-<key with dashes>).
const safetyInput = (key) => $(`cfg-safety-${key.replaceAll('_', '-')}`);

// The `interface` table's switches (ids cfg-interface-<key with dashes>).
const INTERFACE_KEYS = ['fill_sound', 'fill_flash'];
const interfaceInput = (key) => $(`cfg-interface-${key.replaceAll('_', '-')}`);

export function createSettings() {
  const hotkeys = createHotkeyEditor();
  let open = false;
  // Whether the settings carried an `interface` table: a save without one sends none while both stay off.
  let interfaceShown = false;
  let shownPassword = '';
  // The safety table the dialog was filled from (null: the settings had none).
  let safetyShown = null;

  function showBrokerGroup() {
    const dx = el('cfg-broker').value === 'dxtrade';
    el('cfg-dxtrade-fields').style.display = dx ? '' : 'none';
    el('cfg-ibkr-fields').style.display = dx ? 'none' : '';
  }

  function fillSafety(c) {
    safetyShown = c && c.safety && typeof c.safety === 'object' ? c.safety : null;
    const s = safetyShown || SAFETY_DEFAULTS;
    for (const [key, kind] of SAFETY_FIELDS) {
      const input = safetyInput(key);
      if (kind === 'bool') input.checked = s[key] === true;
      else input.value = isNum(s[key]) ? String(s[key]) : '';
    }
    el('cfg-safety-error').textContent = '';
  }

  // { safety } to send (absent when the dialog leaves the settings without a table), or { error }.
  function readSafety() {
    const values = {};
    for (const [key, kind] of SAFETY_FIELDS) {
      const input = safetyInput(key);
      values[key] = kind === 'bool' ? input.checked : { text: input.value, badInput: input.validity.badInput };
    }
    const r = readSafetyFields(values);
    if (r.error) return r;
    if (safetyShown === null && sameSafety(r.safety, SAFETY_DEFAULTS)) return {};
    return r;
  }

  el('cfg-broker').addEventListener('change', showBrokerGroup);
  el('cfg-pass-toggle').addEventListener('click', () => {
    el('cfg-pass').type = el('cfg-pass').type === 'password' ? 'text' : 'password';
  });
  el('cfg-pass').addEventListener('focus', () => {
    if (shownPassword && el('cfg-pass').value === shownPassword) el('cfg-pass').value = '';
  });
  el('cfg-pass').addEventListener('blur', () => {
    if (el('cfg-pass').value === '') el('cfg-pass').value = shownPassword;
  });

  return {
    get isOpen() {
      return open;
    },
    // The broker field also records the broker a connect was started for.
    setBroker(type) {
      el('cfg-broker').value = type;
    },
    // c: the get_config payload; bindings: the get_hotkeys list (undefined leaves the table as it is).
    fill(c, bindings) {
      if (bindings !== undefined) hotkeys.fill(bindings);
      interfaceShown = c && c.interface && typeof c.interface === 'object';
      const ui = interfaceShown ? c.interface : {};
      for (const key of INTERFACE_KEYS) interfaceInput(key).checked = ui[key] === true;
      const text = (v) => (typeof v === 'string' ? v : '');
      el('cfg-broker').value = (c && c.broker_type) || 'dxtrade';
      el('cfg-url').value = text(c && c.base_url);
      el('cfg-user').value = text(c && c.username);
      shownPassword = text(c && c.password);
      el('cfg-pass').value = shownPassword;
      el('cfg-gateway').value = text(c && c.gateway_address);
      el('cfg-account').value = text(c && c.account_id);
      el('cfg-client-id').value = c && isNum(c.client_id) ? String(c.client_id) : '';
      el('cfg-allow-live').checked = !!(c && c.allow_live === true);
      fillSafety(c);
    },
    show() {
      showBrokerGroup();
      // A password shown at the last opening is hidden again.
      el('cfg-pass').type = 'password';
      el('config-modal').style.display = '';
      open = true;
      // The first field of the group on show: a hidden field takes no focus, and Enter would not save.
      (el('cfg-broker').value === 'dxtrade' ? el('cfg-url') : el('cfg-gateway')).focus();
    },
    close() {
      hotkeys.stopRecording();
      el('config-modal').style.display = 'none';
      open = false;
      el('cfg-pass').type = 'password';
      el('cfg-pass').value = '';  // a typed password does not stay in the page
      if (document.activeElement && el('config-modal').contains(document.activeElement)) document.activeElement.blur();
    },
    // The payload of save_config from the fields: { config } or { error } (a safety field the shell would refuse).
    read() {
      const config = {
        broker_type: el('cfg-broker').value,
        base_url: el('cfg-url').value.trim(),
        username: el('cfg-user').value.trim(),
        password: el('cfg-pass').value === '' ? shownPassword : el('cfg-pass').value,
        gateway_address: el('cfg-gateway').value.trim(),
        client_id: parseClientId(el('cfg-client-id').value),
        account_id: el('cfg-account').value.trim(),
        allow_live: el('cfg-allow-live').checked,
      };
      const safety = readSafety();
      el('cfg-safety-error').textContent = safety.error ?? '';
      const table = hotkeys.read();
      if (safety.error) return { error: safety.error };
      if (table.error) return { error: table.error };
      if (safety.safety) config.safety = safety.safety;
      const ui = Object.fromEntries(INTERFACE_KEYS.map((key) => [key, interfaceInput(key).checked]));
      if (interfaceShown || Object.values(ui).some((on) => on)) config.interface = ui;
      if (table.hotkeys) config.hotkeys = table.hotkeys;
      return { config };
    },
  };
}
