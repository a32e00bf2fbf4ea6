// Entry of the workspace page.
import './workspace.css';
import { startPage } from './app';

void startPage(document);
