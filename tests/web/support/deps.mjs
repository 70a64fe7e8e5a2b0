// The web client's node_modules live under web/; tests resolve their packages there.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'web');
export const PUBLIC_DIR = join(WEB_DIR, 'public');
export const requireWeb = createRequire(join(WEB_DIR, 'package.json'));
