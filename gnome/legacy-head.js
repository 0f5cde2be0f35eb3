// GNOME Shell 43 and 44: a legacy script module.
'use strict';
const {Gio, GLib, Meta} = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;

