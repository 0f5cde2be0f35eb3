// The window list of the shell on the session bus, for Vexlor and Selvik alone.
//
// GNOME on Wayland tells no client which windows are open or which process owns one, and
// closes none on request; this object does, but only for the programs an administrator
// names in the key allowed-callers. Everything here runs inside gnome-shell: it must never
// throw out of a signal handler nor hold a reference to a window after it is unmanaged.
//
// The extension is built from this file between a header and a footer of the module
// format of the shell it is installed for (legacy-head.js/legacy-tail.js for GNOME 43 and
// 44, esm-head.js/esm-tail.js for 45 and later); both provide Gio, GLib and Meta.

const kObjectPath = '/org/vexlor/WindowList';
const kInterfaceXml = `
<node>
  <interface name="org.vexlor.WindowList">
    <!-- Every window: id, pid (0 unknown), title, class, app id, drawn through XWayland. -->
    <method name="List">
      <arg type="a(tusssb)" direction="out" name="windows"/>
    </method>
    <!-- One window as List tells it; found is false, and the rest empty, when there is none. -->
    <method name="Get">
      <arg type="t" direction="in" name="id"/>
      <arg type="b" direction="out" name="found"/>
      <arg type="(tusssb)" direction="out" name="window"/>
    </method>
    <!-- Asks the window to close, as its close button would; false when no such window. -->
    <method name="Close">
      <arg type="t" direction="in" name="id"/>
      <arg type="b" direction="out" name="found"/>
    </method>
    <!-- The signals name the window and nothing else: every client of the session bus
         hears them, and what a window is goes only to the programs allowed to ask. -->
    <signal name="WindowAdded">
      <arg type="t" name="id"/>
    </signal>
    <signal name="WindowRetitled">
      <arg type="t" name="id"/>
    </signal>
    <signal name="WindowReclassed">
      <arg type="t" name="id"/>
    </signal>
    <signal name="WindowRemoved">
      <arg type="t" name="id"/>
    </signal>
  </interface>
</node>`;

// The settings schema, and how long one program's refusals stay out of the shell's log
// after one is written: any client may call, and the journal is not theirs to fill.
const kSchema = 'org.gnome.shell.extensions.vexlor-windowlist';
const kRefusalLogMs = 60 * 1000;
// Beyond this many programs refused within a minute, the oldest are forgotten early.
const kRefusalsKept = 256;

// A sandboxed (Flatpak, Snap) window's own word for its app id is its sandbox's; a GTK
// application's is its application id.
function appIdOf(window) {
  return window.get_sandboxed_app_id() || window.get_gtk_application_id() || '';
}

function describe(window) {
  const pid = window.get_pid();
  return [
    window.get_id(),
    pid > 0 ? pid : 0,
    window.get_title() || '',
    window.get_wm_class() || '',
    appIdOf(window),
    window.get_client_type() === Meta.WindowClientType.X11,
  ];
}

function listed(window) {
  return !window.is_override_redirect();
}

class WindowListService {
  constructor(settings) {
    this._settings = settings;
    this._windows = new Map();  // id -> {window, handlers}
    this._displayHandler = 0;
    this._dbus = null;
    this._refusalsLogged = new Map();  // program -> when its last refusal was logged
  }

  enable() {
    this._dbus = Gio.DBusExportedObject.wrapJSObject(kInterfaceXml, this);
    this._dbus.export(Gio.DBus.session, kObjectPath);
    for (const actor of global.get_window_actors()) this._track(actor.get_meta_window(), false);
    this._displayHandler = global.display.connect('window-created', (display, window) => this._track(window, true));
  }

  disable() {
    if (this._displayHandler) global.display.disconnect(this._displayHandler);
    this._displayHandler = 0;
    for (const id of [...this._windows.keys()]) this._untrack(id);
    if (this._dbus) this._dbus.unexport();
    this._dbus = null;
    this._settings = null;
  }

  _track(window, announce) {
    if (!window || !listed(window)) return;
    const id = window.get_id();
    if (this._windows.has(id)) return;
    const handlers = [
      window.connect('notify::title', () => this._emit('WindowRetitled', id)),
      window.connect('notify::wm-class', () => this._emit('WindowReclassed', id)),
      window.connect('notify::gtk-application-id', () => this._emit('WindowReclassed', id)),
      window.connect('unmanaged', () => {
        this._untrack(id);
        this._emit('WindowRemoved', id);
      }),
    ];
    this._windows.set(id, {window, handlers});
    if (announce) this._emit('WindowAdded', id);
  }

  _untrack(id) {
    const entry = this._windows.get(id);
    if (!entry) return;
    for (const handler of entry.handlers) entry.window.disconnect(handler);
    this._windows.delete(id);
  }

  // Broadcast: any client of the session may hear that a window came, changed or went,
  // and so only its id goes out. Its title, class and process go to the programs in
  // allowed-callers, who ask for them (Get, List).
  _emit(name, id) {
    if (this._dbus) this._dbus.emit_signal(name, new GLib.Variant('(t)', [id]));
  }

  ListAsync(params, invocation) {
    this._whenAllowed(invocation, () => {
      const windows = [...this._windows.values()].map(entry => describe(entry.window));
      invocation.return_value(new GLib.Variant('(a(tusssb))', [windows]));
    });
  }

  GetAsync([id], invocation) {
    this._whenAllowed(invocation, () => {
      const entry = this._windows.get(id);
      const window = entry ? describe(entry.window) : [0, 0, '', '', '', false];
      invocation.return_value(new GLib.Variant('(b(tusssb))', [entry !== undefined, window]));
    });
  }

  CloseAsync([id], invocation) {
    this._whenAllowed(invocation, () => {
      const entry = this._windows.get(id);
      if (entry) entry.window.delete(global.get_current_time());
      invocation.return_value(new GLib.Variant('(b)', [entry !== undefined]));
    });
  }

  // Answers only a caller whose program is one of allowed-callers, by the executable of the
  // process the bus says is behind the connection, as KWin grants its window management.
  _whenAllowed(invocation, answer) {
    const sender = invocation.get_sender();
    invocation.get_connection().call(
        'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
        new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE, -1, null,
        (connection, result) => {
          let exe = null;
          try {
            const [pid] = connection.call_finish(result).deepUnpack();
            exe = GLib.file_read_link(`/proc/${pid}/exe`);
          } catch (e) {
            exe = null;
          }
          const allowed = this._settings ? this._settings.get_strv('allowed-callers') : [];
          if (exe === null || !allowed.includes(exe)) {
            this._logRefusal(invocation.get_method_name(), sender, exe);
            invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                `${exe ?? 'this program'} is not among the allowed-callers of ${kSchema}`);
            return;
          }
          try {
            answer();
          } catch (e) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed', String(e));
          }
        });
  }

  // One line a minute for each program at most, however often it calls.
  _logRefusal(method, sender, exe) {
    const program = exe ?? '';
    const now = GLib.get_monotonic_time() / 1000;
    const last = this._refusalsLogged.get(program);
    if (last !== undefined && now - last < kRefusalLogMs) return;
    for (const [other, when] of this._refusalsLogged) {
      if (now - when >= kRefusalLogMs) this._refusalsLogged.delete(other);
    }
    while (this._refusalsLogged.size >= kRefusalsKept)
      this._refusalsLogged.delete(this._refusalsLogged.keys().next().value);
    this._refusalsLogged.set(program, now);
    log(`windowlist: refused ${method} to ${sender} (${exe ?? 'program unknown'}); ` +
        'further refusals of this program are not logged for a minute');
  }
}
