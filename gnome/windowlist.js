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
    <!-- Asks the window to close, as its close button would; false when no such window. -->
    <method name="Close">
      <arg type="t" direction="in" name="id"/>
      <arg type="b" direction="out" name="found"/>
    </method>
    <signal name="WindowAdded">
      <arg type="(tusssb)" name="window"/>
    </signal>
    <signal name="WindowRetitled">
      <arg type="t" name="id"/>
      <arg type="s" name="title"/>
    </signal>
    <signal name="WindowReclassed">
      <arg type="t" name="id"/>
      <arg type="s" name="class"/>
      <arg type="s" name="appId"/>
    </signal>
    <signal name="WindowRemoved">
      <arg type="t" name="id"/>
    </signal>
  </interface>
</node>`;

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
      window.connect('notify::title', () => this._emit('WindowRetitled', '(ts)', [id, window.get_title() || ''])),
      window.connect('notify::wm-class', () => this._reclassed(id, window)),
      window.connect('notify::gtk-application-id', () => this._reclassed(id, window)),
      window.connect('unmanaged', () => {
        this._untrack(id);
        this._emit('WindowRemoved', '(t)', [id]);
      }),
    ];
    this._windows.set(id, {window, handlers});
    if (announce) this._emit('WindowAdded', '((tusssb))', [describe(window)]);
  }

  _untrack(id) {
    const entry = this._windows.get(id);
    if (!entry) return;
    for (const handler of entry.handlers) entry.window.disconnect(handler);
    this._windows.delete(id);
  }

  _reclassed(id, window) {
    this._emit('WindowReclassed', '(tss)', [id, window.get_wm_class() || '', appIdOf(window)]);
  }

  // Broadcast: any client of the session may hear that a window came, was retitled or
  // went. The user's own programs can see their windows anyway; what is kept from them is
  // the list of everything with its processes, and closing.
  _emit(name, signature, values) {
    if (this._dbus) this._dbus.emit_signal(name, new GLib.Variant(signature, values));
  }

  ListAsync(params, invocation) {
    this._whenAllowed(invocation, () => {
      const windows = [...this._windows.values()].map(entry => describe(entry.window));
      invocation.return_value(new GLib.Variant('(a(tusssb))', [windows]));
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
            log(`windowlist: refused ${invocation.get_method_name()} to ${sender} (${exe ?? 'program unknown'})`);
            invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                `${exe ?? 'this program'} is not among the allowed-callers of org.vexlor.WindowList`);
            return;
          }
          try {
            answer();
          } catch (e) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed', String(e));
          }
        });
  }
}
