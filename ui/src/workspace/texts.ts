// The texts of the bootstrap screen, the notch host and the update row, in the page's two languages.
import type { UpdateCode, UpdatePhase } from './payloads';
import type { Language } from './storage';

const es = {
  connecting: 'Conectando…',
  connectVeldro: 'Conectar VeldroBot',
  updateVeldro: 'Actualiza VeldroBot',
  collapse: 'Contraer',
  reviewUpdate: 'Revisar actualización',
  retry: 'Reintentar conexión',
  connect: 'Conectar',
  incompatibleText:
    'La app y Enterprise necesitan versiones compatibles. Busca una actualización o pide ayuda al administrador. El acceso guardado se conserva.',
  reviewConnection: 'Revisar conexión',
  open: 'Abrir VeldroBot',
  download: 'Descargar',
  actionCheck: 'Buscar actualización',
  actionDownload: 'Descargar actualización',
  actionInstall: 'Instalar y reiniciar',
  codes: {
    busy: 'Espera a que termine tu tarea.',
    activity_unknown: 'Vuelve a tu conversación antes de actualizar.',
    network: 'No se pudo comprobar la actualización.',
    signature: 'No se pudo verificar la actualización.',
    invalid_release: 'No se pudo verificar la actualización.',
    install_failed: 'No se pudo instalar la actualización.',
    trust_unconfigured: 'La actualización no está configurada.',
    unsupported_package: 'Actualiza con el instalador de tu sistema.',
  } as Record<UpdateCode, string>,
  phases: {
    idle: 'Busca una nueva versión',
    checking: 'Buscando actualización…',
    'up-to-date': 'Tienes la última versión',
    available: 'Actualización disponible',
    downloading: 'Descargando actualización…',
    ready: 'Lista para instalar',
    installing: 'Instalando actualización…',
    manual: 'Descarga la nueva versión desde tu servidor.',
  } as Partial<Record<UpdatePhase, string>>,
};

const en: typeof es = {
  connecting: 'Connecting…',
  connectVeldro: 'Connect VeldroBot',
  updateVeldro: 'Update VeldroBot',
  collapse: 'Collapse',
  reviewUpdate: 'Review update',
  retry: 'Retry connection',
  connect: 'Connect',
  incompatibleText:
    'The app and Enterprise need compatible versions. Look for an update or ask your administrator for help. Your saved access is kept.',
  reviewConnection: 'Review connection',
  open: 'Open VeldroBot',
  download: 'Download',
  actionCheck: 'Check for updates',
  actionDownload: 'Download update',
  actionInstall: 'Install and restart',
  codes: {
    busy: 'Wait until your task is finished.',
    activity_unknown: 'Go back to your conversation before updating.',
    network: 'The update could not be checked.',
    signature: 'The update could not be verified.',
    invalid_release: 'The update could not be verified.',
    install_failed: 'The update could not be installed.',
    trust_unconfigured: 'Updates are not configured.',
    unsupported_package: 'Update with your system installer.',
  },
  phases: {
    idle: 'Look for a new version',
    checking: 'Looking for an update…',
    'up-to-date': 'You have the latest version',
    available: 'Update available',
    downloading: 'Downloading update…',
    ready: 'Ready to install',
    installing: 'Installing update…',
    manual: 'Download the new version from your server.',
  },
};

export type Texts = typeof es;

export function texts(lang: Language): Texts {
  return lang === 'en' ? en : es;
}
