
class WindowListExtension {
  enable() {
    this._service = new WindowListService(ExtensionUtils.getSettings());
    this._service.enable();
  }

  disable() {
    this._service.disable();
    this._service = null;
  }
}

function init() {
  return new WindowListExtension();
}
