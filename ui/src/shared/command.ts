// The command-call helper: one native command through the framework's page-side call.

// Resolves with the command's reply; rejects with its error (a text for every refusal or failure
// that the native side sends).
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__VELDRO_IPC__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('the native bridge is missing'));
  }
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}
